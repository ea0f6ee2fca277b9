#include "drr_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "para_request.h"
#include "process_clock.h"

namespace {

const char ctReply[] = "ct imported successfully";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The console keeps its one line per failure; the cause goes to standard error for the operator.
void reportCause(const std::exception& e) { std::fprintf(stderr, "  cause: %s\n", e.what()); }

void handleCt(DrrServer& server, int connection, const char* message, size_t length) {
    // Everything after "CT(" but the closing byte, up to its first NUL.
    const char* folder = message + 3;
    server.ctPath = std::string(folder, strnlen(folder, length - 4));
    // A failed reload must not fall back to the previous volume.
    server.generator.reset();
    try {
        server.generator = std::make_unique<DrrGenerator>(*server.ctPath);
    } catch (const std::exception& e) {
        std::printf("Failed to load the CT sequence\n");
        reportCause(e);
        return;
    }
    sendAll(connection, ctReply, sizeof(ctReply) - 1);
    std::printf("CT imported successfully :'%s'\n", server.ctPath->c_str());
}

void handlePara(DrrServer& server, int connection, const char* message, size_t length) {
    const double start = elapsedSeconds();
    ParaRequest request;
    try {
        // Everything after "PARA(" but the closing byte; "PARA(" alone has no fields.
        request = toParaRequest(parseParaValues(message + 5, length > 6 ? length - 6 : 0));
    } catch (const std::exception& e) {
        std::printf("Failed to generate DRR, please check your parameters.\n");
        reportCause(e);
        return;
    }
    if (!server.generator) {
        std::printf("Failed to generate DRR, no CT sequence is loaded.\n");
        return;
    }
    try {
        std::unique_ptr<void, FreeDeleter> image;
        if (request.floatOutput)
            image.reset(server.generator->generateDRR(request.rx, request.ry, request.rz, request.width,
                                                      request.height, request.threshold));
        else
            image.reset(server.generator->generateDRR_uc(request.rx, request.ry, request.rz, request.width,
                                                         request.height, request.threshold));
        if (!image) throw std::runtime_error("no image");
        if (!sendAll(connection, image.get(), static_cast<size_t>(request.replyBytes)))
            throw std::runtime_error("the client is gone before the whole image was sent");
    } catch (const std::exception& e) {
        std::printf("Failed to generate DRR, please check your parameters.\n");
        reportCause(e);
        return;
    }
    std::printf("Create DRR image succeed: [%f, %f, %f, %d, %d, %f] ", static_cast<double>(request.rx),
                static_cast<double>(request.ry), static_cast<double>(request.rz), request.width, request.height,
                static_cast<double>(request.threshold));
    std::cout << ", time :" << (elapsedSeconds() - start) << "s" << std::endl;
}

}  // namespace

void handleMessage(DrrServer& server, int connection, const char* message, size_t length) {
    if (std::strncmp(message, "CT(", 3) == 0)
        handleCt(server, connection, message, length);
    else if (std::strncmp(message, "PARA(", 5) == 0)
        handlePara(server, connection, message, length);
}

void runServer(DrrServer& server) {
    // A client that leaves during a reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Socket listener = openListener(static_cast<uint16_t>(server.port), 1);
    std::vector<char> buffer(static_cast<size_t>(server.recvSize));
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        Socket connection(::accept(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peerLength));
        if (connection.fd() < 0) {
            // Out of descriptors or an aborted handshake: wait a moment and go on.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::printf("Accepted client:%s:%d\n", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
        // A client that stops reading must not hold the server.
        timeval sendTimeout{static_cast<time_t>(server.receiveTimeout.count() / 1000),
                            static_cast<suseconds_t>(server.receiveTimeout.count() % 1000 * 1000)};
        ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
        const size_t length = receiveMessage(connection.fd(), buffer.data(), buffer.size(), server.receiveTimeout);
        if (length == 0) continue;
        handleMessage(server, connection.fd(), buffer.data(), length);
    }
}

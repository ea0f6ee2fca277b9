// Sends one command to a DRR server and stores or prints what comes back.
//
//   drr-client 'CT(/data/series01)'
//   drr-client 'PARA(0,0,0,512,512,0,1)' drr.pgm     8-bit image as PGM
//   drr-client 'PARA(0,0,0,512,512,0,0)' drr.pfm     float image as PFM
//   drr-client 'PARA(...)' drr.raw                   the reply bytes as they came
//
// DRR_HOST and DRR_PORT select the server (default 127.0.0.1:5150).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "connection.h"
#include "para_request.h"

namespace {

Socket connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        throw std::runtime_error("cannot resolve " + host);
    Socket s(::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
    const int rc = s.fd() < 0 ? -1 : ::connect(s.fd(), found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0) throw std::runtime_error("cannot connect to " + host + ":" + port + ": " + std::strerror(errno));
    return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: drr-client 'CT(folder)' | 'PARA(rx,ry,rz,dx,dy,threshold,flag)' [out.pgm|out.pfm|out.raw]\n";
        return 2;
    }
    const std::string command = argv[1];
    const char* host = std::getenv("DRR_HOST");
    const char* port = std::getenv("DRR_PORT");
    try {
        Socket s = connectTo(host ? host : "127.0.0.1", port ? port : "5150");
        if (!sendAll(s.fd(), command.data(), command.size())) throw std::runtime_error("send failed");
        ::shutdown(s.fd(), SHUT_WR);
        std::vector<char> reply;
        char chunk[65536];
        for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof(chunk), 0)) > 0;) reply.insert(reply.end(), chunk, chunk + n);
        if (reply.empty()) {
            std::cerr << "no reply: the server could not carry out the command (see its console)\n";
            return 1;
        }
        if (argc == 2) {
            if (command.rfind("PARA(", 0) == 0)
                std::cout << reply.size() << " bytes\n";
            else
                std::cout << std::string(reply.begin(), reply.end()) << "\n";
            return 0;
        }
        const std::string out = argv[2];
        std::ofstream file(out, std::ios::binary);
        if (command.rfind("PARA(", 0) == 0 && (endsWith(out, ".pgm") || endsWith(out, ".pfm"))) {
            const ParaRequest r = toParaRequest(parseParaValues(command.data() + 5, command.size() - 6));
            if (static_cast<size_t>(r.replyBytes) != reply.size()) throw std::runtime_error("reply size differs from dx x dy");
            if (endsWith(out, ".pgm") && !r.floatOutput) {
                file << "P5\n" << r.width << " " << r.height << "\n255\n";
            } else if (endsWith(out, ".pfm") && r.floatOutput) {
                // PFM stores rows bottom to top; a negative scale means little-endian.
                file << "Pf\n" << r.width << " " << r.height << "\n-1.0\n";
                const size_t row = static_cast<size_t>(r.width) * 4;
                for (int y = r.height - 1; y >= 0; --y) file.write(reply.data() + y * row, static_cast<std::streamsize>(row));
                std::cout << "wrote " << out << "\n";
                return 0;
            } else {
                throw std::runtime_error("use .pgm for flag 1 and .pfm for flag 0");
            }
        }
        file.write(reply.data(), static_cast<std::streamsize>(reply.size()));
        std::cout << "wrote " << out << "\n";
        return file ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "drr-client: " << e.what() << "\n";
        return 1;
    }
}

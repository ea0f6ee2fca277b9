// A stand-in DRR server for client tests: listens on a free loopback port and
// answers each message (read until the client half-closes) with what the
// handler returns, then closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class StandInServer {
public:
    using Handler = std::function<std::string(const std::string& message)>;

    // Binding port 0 picks a free loopback port, and port_ is read back before the thread starts,
    // so port() is valid once the constructor returns.
    explicit StandInServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }

    // While idle, serve checks stopping_ at least every 50 ms, so join returns soon; a connection
    // being served is finished first, and the listener is closed only after the thread is done
    // with it.
    ~StandInServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    int messages() const { return messages_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string message;
            char chunk[4096];
            // Reads until the client half-closes (recv returns 0) or fails; a client that never
            // closes its write side keeps the thread, and the destructor, waiting here.
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) message.append(chunk, chunk + n);
            // Counted once the whole message is in and before the reply goes out; atomic because
            // tests read it from their own thread.
            ++messages_;
            const std::string reply = handler_(message);
            // send may take only part of the reply, so it loops; a failed send drops the rest.
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> messages_{0};
    std::thread thread_;
};

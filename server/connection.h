// POSIX TCP helpers of the command server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Owns a socket descriptor and closes it.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A listener on all IPv4 addresses; throws std::system_error when it cannot listen.
Socket openListener(uint16_t port, int backlog);

// Receives into buffer[0 .. capacity - 2] until one receive brings 5 bytes or more,
// and NUL-terminates it. Shorter pieces are overwritten. Returns the message length,
// or 0 when the peer closed, failed, or sent no message before the deadline.
size_t receiveMessage(int fd, char* buffer, size_t capacity, std::chrono::milliseconds timeout);

// Sends all bytes, across partial sends. False when the peer is gone or stalls past
// the socket's send timeout; never raises SIGPIPE.
bool sendAll(int fd, const void* data, size_t length);

/*
 * Wraps the POSIX TCP calls the server needs. Socket owns one descriptor and closes it when
 * destroyed or move-assigned over. openListener builds a bound, listening IPv4 socket and hands
 * ownership out by move. The two I/O helpers work on raw descriptors: receiveMessage polls against
 * one steady-clock deadline, so retries after EINTR or after short pieces never stretch the total
 * wait, and sendAll loops until every byte has been accepted.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <system_error>
#include <unistd.h>

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken, and the other is left
        // at -1 so that its destructor closes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket openListener(uint16_t port, int backlog) {
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener.fd() < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // A restarted server can listen at once, without waiting out TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // INADDR_ANY accepts on every local IPv4 address; htonl and htons put the address and the port
    // into network byte order.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::system_error(errno, std::generic_category(), "bind to port " + std::to_string(port));
    if (::listen(listener.fd(), backlog) != 0)
        throw std::system_error(errno, std::generic_category(), "listen on port " + std::to_string(port));
    // A throw above unwinds the local Socket, whose destructor closes the half-made listener.
    return listener;
}

size_t receiveMessage(int fd, char* buffer, size_t capacity, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        // Receiving at most capacity - 1 bytes leaves room for the NUL written below.
        const ssize_t n = ::recv(fd, buffer, capacity - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        buffer[n] = '\0';
        // A piece under 5 bytes loops back, and the next receive writes over it from buffer[0].
        if (n >= 5) return static_cast<size_t>(n);
    }
}

bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

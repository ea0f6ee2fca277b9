/*
 * Client side of the DRR server's wire protocol: each command opens one TCP connection, sends its
 * whole message, half-closes and reads until the server closes. connectTo resolves the host and
 * tries each address with a nonblocking connect bounded by the timeout; exchange then moves the
 * bytes with sends and receives that each wait through poll. loadCt and renderDrr build the
 * CT(...) and PARA(...) messages and turn an empty or wrong-sized reply into a ClientError, while
 * connection failures raise NoServer.
 */
#include "drr_connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Closes the socket on every way out of exchange, throws included.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string where(const ServerAddress& s) { return s.host + ":" + std::to_string(s.port); }

int timeoutMs(const ServerAddress& s) {
    // Rounds up to whole milliseconds, so 0.0004 s gives 1 ms rather than 0, which poll would
    // treat as no wait; zero or negative seconds give -1, which makes poll wait without limit.
    return s.timeoutSeconds > 0 ? static_cast<int>(std::ceil(s.timeoutSeconds * 1000.0)) : -1;
}

// Waits for the descriptor to be ready; false on timeout.
bool waitFor(int fd, short events, int ms) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

int connectTo(const ServerAddress& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw ClientError(ClientError::Kind::NoServer, "cannot resolve " + server.host + ": " + ::gai_strerror(rc));
    std::string failure = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // SOCK_NONBLOCK makes connect return EINPROGRESS at once so the wait can be bounded; the
        // socket stays nonblocking, which is why exchange retries on EAGAIN.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // A timeout is assumed first; if the socket becomes writable in time, SO_ERROR
                // gives the real result, 0 when connected.
                error = ETIMEDOUT;
                if (waitFor(fd, POLLOUT, timeoutMs(server))) {
                    socklen_t length = sizeof(error);
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        // Only the last address's error reaches the message.
        failure = std::strerror(error);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw ClientError(ClientError::Kind::NoServer, "no DRR server at " + where(server) + ": " + failure);
}

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.9g", v);  // enough digits to give back the same float
    return text;
}

}  // namespace

// Each poll waits at most the timeout, so the limit applies to each wait and a long transfer can
// take longer in all.
std::vector<char> exchange(const ServerAddress& server, const std::string& message) {
    Descriptor socket(connectTo(server));
    const int fd = socket.get();
    const int ms = timeoutMs(server);
    size_t sent = 0;
    while (sent < message.size()) {
        if (!waitFor(fd, POLLOUT, ms))
            throw ClientError(ClientError::Kind::Transfer, "timed out sending to " + where(server));
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        // An interrupt, or EAGAIN on the nonblocking socket, goes back to waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0)
            throw ClientError(ClientError::Kind::Transfer,
                              "sending to " + where(server) + " failed: " + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);  // the message is whole
    std::vector<char> reply;
    char chunk[1 << 16];
    for (;;) {
        if (!waitFor(fd, POLLIN, ms))
            throw ClientError(ClientError::Kind::Transfer, "no reply from " + where(server) + " within " +
                                                               number(server.timeoutSeconds) + " s");
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0)
            throw ClientError(ClientError::Kind::Transfer,
                              "receiving from " + where(server) + " failed: " + std::strerror(errno));
        // recv returning 0 means the server closed and the reply is whole; a server that closes
        // without sending gives an empty reply, which callers treat as a refusal.
        if (n == 0) return reply;
        reply.insert(reply.end(), chunk, chunk + n);
    }
}

void loadCt(const ServerAddress& server, const std::string& folder) {
    const std::vector<char> reply = exchange(server, "CT(" + folder + ")");
    const std::string text(reply.begin(), reply.end());
    // Success is only this exact text; anything else is a failure.
    if (text == "ct imported successfully") return;
    if (reply.empty())
        throw ClientError(ClientError::Kind::NoReply,
                          "the server could not load '" + folder + "' (its console says why)");
    throw ClientError(ClientError::Kind::ShortReply, "unexpected reply to the CT command: " +
                                                         std::to_string(reply.size()) + " bytes");
}

// With rx 0, ry 90.5, rz 0, a 512 x 512 image, threshold 0 and bytes set, the message is
// PARA(0,90.5,0,512,512,0,1).
std::string paraMessage(const DrrRequest& r) {
    return "PARA(" + number(r.rx) + "," + number(r.ry) + "," + number(r.rz) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height) + "," + number(r.threshold) + "," + (r.bytes ? "1" : "0") + ")";
}

std::vector<char> renderDrr(const ServerAddress& server, const DrrRequest& request) {
    // The size is checked before connecting, so a bad size raises invalid_argument rather than a
    // ClientError, and nothing is sent.
    if (request.width <= 0 || request.height <= 0)
        throw std::invalid_argument("the image size must be positive, not " + std::to_string(request.width) +
                                    " x " + std::to_string(request.height));
    std::vector<char> reply = exchange(server, paraMessage(request));
    if (reply.empty())
        throw ClientError(ClientError::Kind::NoReply,
                          "no reply: the server refused the request (its console says why; is a CT loaded?)");
    // The reply must be exactly request.replyBytes() long; any other length, longer included, is a
    // ShortReply.
    if (reply.size() != request.replyBytes())
        throw ClientError(ClientError::Kind::ShortReply, "the reply has " + std::to_string(reply.size()) +
                                                             " bytes, the image needs " +
                                                             std::to_string(request.replyBytes()));
    return reply;
}

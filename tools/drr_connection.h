// One command to a DRR server and its reply, as a client sees it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct ServerAddress {
    std::string host = "127.0.0.1";
    int port = 5150;
    double timeoutSeconds = 60.0;  // for connecting, and for each wait on the reply
};

class ClientError : public std::runtime_error {
public:
    enum class Kind {
        NoServer,    // nothing listens, or the host cannot be reached
        NoReply,     // the server closed without a byte: it refused the command
        ShortReply,  // fewer (or more) bytes than the request asks for
        Transfer,    // the connection broke or timed out
    };
    ClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Sends message, half-closes, and reads the reply until the server closes.
std::vector<char> exchange(const ServerAddress& server, const std::string& message);

// The CT command; throws ClientError unless the server answers "ct imported successfully".
void loadCt(const ServerAddress& server, const std::string& folder);

struct DrrRequest {
    double rx = 0, ry = 0, rz = 0;
    int width = 512, height = 512;
    double threshold = 0;
    bool bytes = false;  // 8-bit image instead of float32
    size_t replyBytes() const { return static_cast<size_t>(width) * height * (bytes ? 1 : 4); }
};

std::string paraMessage(const DrrRequest& request);

// One DRR: exactly replyBytes() bytes, or ClientError.
std::vector<char> renderDrr(const ServerAddress& server, const DrrRequest& request);

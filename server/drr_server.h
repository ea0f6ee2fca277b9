// The command server: one text command per TCP connection. Connections are
// accepted and read side by side; their commands run one at a time, in the
// order their messages became complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drr_generator.h"

struct DrrServer {
    int32_t port = 5150;
    int32_t recvSize = 1024;  // a message is at most recvSize - 1 bytes
    std::optional<std::string> ctPath;        // folder of the last CT message
    std::unique_ptr<DrrGenerator> generator;  // the loaded volume, if any
    // A connection whose message is not complete by then is given up.
    std::chrono::milliseconds receiveTimeout{10000};
    // A reply may take receiveTimeout plus one second per MiB, as a whole.
    double minimumReplyRate = 1024.0 * 1024.0;  // bytes per second
    // After the reply, what the client still sends is read and dropped (so that
    // closing does not reset the connection under the reply), within these bounds.
    size_t drainBytes = 1 << 20;
    std::chrono::milliseconds drainTimeout{2000};
    int64_t maxPixels = 64 * 1024 * 1024;  // per image
};

// Listens on DrrServer::port and serves clients forever. Throws std::system_error
// only when it cannot listen.
[[noreturn]] void runServer(DrrServer& server);

// The command server: one text command per TCP connection, served one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drr_generator.h"

struct DrrServer {
    int32_t port = 5150;
    int32_t recvSize = 1024;
    std::optional<std::string> ctPath;        // folder of the last CT message
    std::unique_ptr<DrrGenerator> generator;  // the loaded volume, if any
    // A connection whose message has not arrived by then is given up.
    std::chrono::milliseconds receiveTimeout{10000};
};

// Listens on DrrServer::port and serves clients forever. Throws std::system_error
// only when it cannot listen.
[[noreturn]] void runServer(DrrServer& server);

// Handles one received message (NUL-terminated, length >= 5) on a connection.
void handleMessage(DrrServer& server, int connection, const char* message, size_t length);

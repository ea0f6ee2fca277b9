// What the server does with one complete message: load a CT, render a DRR, or
// nothing. Runs on the render thread, one message at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "drr_server.h"

struct CommandReply {
    std::shared_ptr<const void> data;  // null: the client gets nothing
    size_t size = 0;
    // Prints the command's console line once the reply has gone (sent) or could
    // not be sent; empty when there is nothing to report.
    std::function<void(bool sent)> report;
};

// message: the bytes received, its last byte taken as the closing bracket.
CommandReply handleMessage(DrrServer& server, const std::string& message);

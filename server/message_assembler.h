// Collects the one message of a connection from the pieces TCP delivers.
#pragma once

#include <cstddef>
#include <string>

class MessageAssembler {
public:
    explicit MessageAssembler(size_t limit) : limit_(limit) {}

    // Adds received bytes, keeping at most `limit` in all. True once the message
    // is complete: it holds its closing ')' or has reached the limit. All bytes
    // that came with the ')' belong to it, as they always did.
    bool add(const char* data, size_t length);

    // The client half-closed: whatever has arrived is the message.
    void finish() { complete_ = true; }

    bool complete() const { return complete_; }
    const std::string& message() const { return message_; }

private:
    size_t limit_;
    std::string message_;
    bool complete_ = false;
};

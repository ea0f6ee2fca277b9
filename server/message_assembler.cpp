/*
 * Appends received pieces up to the limit and marks the message complete.
 */
#include "message_assembler.h"

#include <algorithm>
#include <cstring>

bool MessageAssembler::add(const char* data, size_t length) {
    if (complete_) return true;
    // Cannot underflow: the size never passes limit_, and at the limit complete_ returns early.
    const size_t kept = std::min(length, limit_ - message_.size());
    message_.append(data, kept);
    complete_ = message_.size() >= limit_ || std::memchr(data, ')', kept) != nullptr;
    return complete_;
}

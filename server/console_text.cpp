/*
 * Copies the text byte by byte, replacing each byte below 0x20 and the DEL byte 0x7f with a
 * four-character \xNN escape, so a newline becomes \x0a.
 */
#include "console_text.h"

#include <cstdio>

std::string escapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Four characters plus the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

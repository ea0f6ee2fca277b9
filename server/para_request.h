// The seven values of a PARA(rx,ry,rz,dx,dy,threshold,flag) message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Splits the text between "PARA(" and the closing byte at each ',' and converts
// every field with atof (0 for a field without a number). Fields past the
// seventh are ignored; missing ones are 0.
std::array<float, 7> parseParaValues(const char* text, size_t length);

struct ParaRequest {
    float rx, ry, rz;
    int32_t width, height;  // dx and dy truncated toward zero
    float threshold;
    bool floatOutput;       // flag truncated to 0; any other flag gives bytes
    int32_t replyBytes;
};

// Throws std::invalid_argument for a width or height that is not a number or
// below 1, a flag that is not a number, or a reply of more than 2^31 - 1 bytes.
ParaRequest toParaRequest(const std::array<float, 7>& values);

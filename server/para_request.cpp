/*
 * Turns the text inside a PARA message into seven floats, then into a checked request.
 * parseParaValues never throws, while toParaRequest rejects sizes and flags that no reply could
 * hold.
 */
#include "para_request.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

std::array<float, 7> parseParaValues(const char* text, size_t length) {
    std::array<float, 7> values{};
    char field[1024];
    size_t fieldLength = 0;
    size_t next = 0;
    auto store = [&] {
        field[fieldLength] = '\0';
        if (next < values.size()) values[next] = static_cast<float>(std::atof(field));
        ++next;
        fieldLength = 0;
    };
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == ',') {
            store();
        } else if (fieldLength + 1 < sizeof(field)) {
            field[fieldLength++] = text[i];
        }
    }
    store();
    return values;
}

namespace {

int32_t imageExtent(float value, const char* name) {
    // Truncation toward zero must give 1 or more and stay within int32.
    if (!(value >= 1.0f) || !(value < 2147483648.0f))
        throw std::invalid_argument(std::string(name) + " must be a number of 1 or more");
    return static_cast<int32_t>(value);
}

}  // namespace

ParaRequest toParaRequest(const std::array<float, 7>& v) {
    ParaRequest r;
    r.rx = v[0];
    r.ry = v[1];
    r.rz = v[2];
    r.width = imageExtent(v[3], "dx");
    r.height = imageExtent(v[4], "dy");
    r.threshold = v[5];
    const float flag = v[6];
    if (std::isnan(flag)) throw std::invalid_argument("flag must be a number");
    // Any flag strictly between -1 and 1, such as 0 or 0.5, chooses float pixels.
    r.floatOutput = flag > -1.0f && flag < 1.0f;
    // The product is widened to 64 bits before multiplying, since 65536 by 65536 bytes would
    // overflow int32. A 4 by 4 float image gives 4 * 4 * 4 = 64 bytes.
    const int64_t bytes = static_cast<int64_t>(r.width) * r.height * (r.floatOutput ? 4 : 1);
    if (bytes > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("the image would not fit a reply of 2^31 - 1 bytes");
    r.replyBytes = static_cast<int32_t>(bytes);
    return r;
}

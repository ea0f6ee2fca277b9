// A DrrGenerator test double for the command server's tests. Its replies carry
// what the server passed in, so tests can see the parsing from the client side:
//   folder "fail..."    -> the load throws std::runtime_error;
//   threshold -999      -> the render throws std::runtime_error;
//   threshold -100      -> the render takes 100 ms;
//   float image         -> rx, ry, rz, width, height, threshold, then 1000 + index;
//   8-bit image         -> byte i = (i + 7) mod 256.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <stdexcept>
#include <string>

#include "drr_generator.h"

struct DrrGenerator::CtVolume {
    std::string folder;
};

DrrGenerator::DrrGenerator(const std::string& folder) : ctImage(std::make_unique<CtVolume>()) {
    if (folder.compare(0, 4, "fail") == 0) throw std::runtime_error("test double: cannot load '" + folder + "'");
    ctImage->folder = folder;
}

DrrGenerator::~DrrGenerator() = default;

float* DrrGenerator::generateDRR(float rx, float ry, float rz, int32_t width, int32_t height, float threshold) {
    if (threshold == -999.0f) throw std::runtime_error("test double: render failed");
    if (threshold == -100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* image = static_cast<float*>(std::malloc(count * sizeof(float)));
    if (image == nullptr) throw std::bad_alloc();
    const float head[6] = {rx, ry, rz, static_cast<float>(width), static_cast<float>(height), threshold};
    for (size_t i = 0; i < count; ++i) image[i] = i < 6 ? head[i] : 1000.0f + static_cast<float>(i);
    return image;
}

unsigned char* DrrGenerator::generateDRR_uc(float, float, float, int32_t width, int32_t height, float threshold) {
    if (threshold == -999.0f) throw std::runtime_error("test double: render failed");
    if (threshold == -100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* image = static_cast<unsigned char*>(std::malloc(count));
    if (image == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < count; ++i) image[i] = static_cast<unsigned char>((i + 7) % 256);
    return image;
}

// Small volumes and hand-made parameter blocks for the device module's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "drr_device.h"

// Uploads a volume given in device order with the given size and spacing.
inline void uploadVolume(const std::vector<float>& voxels, int32_t sx, int32_t sy, int32_t sz, float spacing = 1.0f) {
    const int32_t size[3] = {sx, sy, sz};
    const float s[3] = {spacing, spacing, spacing};
    uploadCT(voxels.data(), size, s);
}

// CT-like values, so that sums spread over many bins; the same for one seed.
inline std::vector<float> randomVoxels(size_t count, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1000.0f, 3000.0f);
    std::vector<float> voxels(count);
    for (float& v : voxels) v = value(random);
    return voxels;
}

// One pixel whose ray runs from source to pixel.
inline DrrParameters singleRay(float sx, float sy, float sz, float px, float py, float pz, float threshold = 0.0f) {
    DrrParameters p{};
    p.sourcePosition[0] = sx;
    p.sourcePosition[1] = sy;
    p.sourcePosition[2] = sz;
    p.detectorOrigin[0] = px;
    p.detectorOrigin[1] = py;
    p.detectorOrigin[2] = pz;
    p.imageWidth = 1;
    p.imageHeight = 1;
    p.threshold = threshold;
    return p;
}

constexpr LaunchConfig oneThread{1, 1};

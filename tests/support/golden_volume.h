// A fixed synthetic volume for byte-exact comparisons: odd sizes, anisotropic
// spacing, negative values, a dense body with a bone rod and voxel noise. Its
// values come from integer hashing, so every build makes the same volume.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "drr_device.h"

struct GoldenVolume {
    int32_t size[3] = {37, 41, 29};
    float spacing[3] = {0.4f, 0.5f, 0.6f};
    uint64_t sizeU64[3] = {37, 41, 29};
    double spacingD[3] = {0.4f, 0.5f, 0.6f};
    std::vector<float> voxels;  // device order: x slowest, z fastest
};

// The detector is wider than the volume on most poses, so edges and misses show.
constexpr int32_t goldenWidth = 61;
constexpr int32_t goldenHeight = 47;

inline uint32_t goldenHash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

inline const GoldenVolume& goldenVolume() {
    static const GoldenVolume volume = [] {
        GoldenVolume v;
        const int nx = v.size[0], ny = v.size[1], nz = v.size[2];
        v.voxels.resize(static_cast<size_t>(nx) * ny * nz);
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                for (int z = 0; z < nz; ++z) {
                    const size_t k = (static_cast<size_t>(x) * ny + y) * nz + z;
                    const double dx = (x - nx / 2.0) / (nx / 2.4), dy = (y - ny / 2.0) / (ny / 2.2);
                    const double r2 = dx * dx + dy * dy;
                    float value = r2 < 1.0 ? 40.0f : -1000.0f;
                    if ((x - 20) * (x - 20) + (y - 15) * (y - 15) < 12) value = 1400.0f;
                    // Noise of whole and fractional values, some below any threshold.
                    const uint32_t h = goldenHash(static_cast<uint32_t>(k) * 2654435761U + 17U);
                    value += static_cast<float>(static_cast<int>(h % 601) - 300) * 0.25f;
                    v.voxels[k] = value * 4.0f;  // spreads the sums over most grey levels
                }
        return v;
    }();
    return volume;
}

inline void uploadGoldenVolume() {
    const GoldenVolume& v = goldenVolume();
    uploadCT(v.voxels.data(), v.size, v.spacing);
}

// The benchmarks' volume: 512 x 512 x 300 voxels of a water cylinder with a bone
// rod in air, CT-like spacing, in device order.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "drr_device.h"
#include "projection_geometry.h"

namespace bench {

const int32_t volumeSize[3] = {512, 512, 300};
const float volumeSpacing[3] = {0.9765625f, 0.9765625f, 1.25f};
const uint64_t volumeSize64[3] = {512, 512, 300};
const double volumeSpacing64[3] = {0.9765625, 0.9765625, 1.25};

inline void uploadPhantomOnce() {
    static bool uploaded = false;
    if (uploaded) return;
    const int nx = volumeSize[0], ny = volumeSize[1], nz = volumeSize[2];
    std::vector<float> voxels(static_cast<size_t>(nx) * ny * nz);
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y) {
            const double dx = x - nx / 2.0, dy = y - ny / 2.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            const float value = r < 40 ? 1000.0f : (r < 200 ? 0.0f : -1000.0f);
            float* column = &voxels[(static_cast<size_t>(x) * ny + y) * nz];
            for (int z = 0; z < nz; ++z) column[z] = value;
        }
    uploadCT(voxels.data(), volumeSize, volumeSpacing);
    uploaded = true;
}

// The parameter block of a view of the phantom, counting voxels above -500.
inline DrrParameters phantomParameters(float rx, float ry, float rz, int32_t width, int32_t height, bool isFloat) {
    const double origin[3] = {0, 0, 0};
    return computeDrrParameters(rx, ry, rz, width, height, -500.0f, volumeSize64, volumeSpacing64, origin,
                                isFloat ? DrrVariant::Float : DrrVariant::Uint8);
}

// One render through the device module, driven as the request pipeline drives
// it; the phantom has no series for the pipeline itself. malloc'ed.
inline void* renderParameters(const DrrParameters& p, int32_t width, int32_t height, bool isFloat) {
    const int32_t threads = deviceMaxThreadsPerBlock();
    const LaunchConfig config{threads, (width * height + threads - 1) / threads};
    const int32_t flag = isFloat ? 0 : 1;
    allocDRR(width, height, flag);
    void* image = isFloat ? static_cast<void*>(launchDRR(config, &p)) : static_cast<void*>(launchDRR_uc(config, &p));
    freeDRR(flag);
    return image;
}

}  // namespace bench


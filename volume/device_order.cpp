#include "device_order.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Tiles of this many x by this many z: reads of whole cache lines along x and
// writes of whole lines along z, both within the cache.
constexpr uint64_t tile = 32;

// Every plane y in [y0, y1).
void reorderPlanes(const float* in, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, float* out, uint64_t y0,
                   uint64_t y1) {
    const uint64_t slice = sizeX * sizeY;
    for (uint64_t y = y0; y < y1; ++y)
        for (uint64_t x0 = 0; x0 < sizeX; x0 += tile)
            for (uint64_t z0 = 0; z0 < sizeZ; z0 += tile) {
                const uint64_t x1 = std::min(sizeX, x0 + tile), z1 = std::min(sizeZ, z0 + tile);
                for (uint64_t x = x0; x < x1; ++x) {
                    float* row = out + (x * sizeY + y) * sizeZ;
                    const float* column = in + y * sizeX + x;
                    for (uint64_t z = z0; z < z1; ++z) row[z] = column[z * slice];
                }
            }
}

}  // namespace

void reorderToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ,
                          float* deviceOrder) {
    const uint64_t threads =
        std::min<uint64_t>(sizeY, std::max(1u, std::thread::hardware_concurrency()));
    if (threads <= 1 || sizeX * sizeY * sizeZ < (uint64_t{1} << 16)) {
        reorderPlanes(imageOrder, sizeX, sizeY, sizeZ, deviceOrder, 0, sizeY);
        return;
    }
    std::vector<std::thread> workers;
    for (uint64_t t = 1; t < threads; ++t)
        workers.emplace_back(reorderPlanes, imageOrder, sizeX, sizeY, sizeZ, deviceOrder, sizeY * t / threads,
                             sizeY * (t + 1) / threads);
    reorderPlanes(imageOrder, sizeX, sizeY, sizeZ, deviceOrder, 0, sizeY / threads);
    for (std::thread& w : workers) w.join();
}

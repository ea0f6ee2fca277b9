#include "device_order.h"

void reorderToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ,
                          float* deviceOrder) {
    // Writes run front to back; reads stride by a slice.
    const uint64_t slice = sizeX * sizeY;
    float* out = deviceOrder;
    for (uint64_t x = 0; x < sizeX; ++x)
        for (uint64_t y = 0; y < sizeY; ++y) {
            const float* in = imageOrder + y * sizeX + x;
            for (uint64_t z = 0; z < sizeZ; ++z) *out++ = in[z * slice];
        }
}

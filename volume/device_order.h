#pragma once

#include <cstdint>

// Copies a volume from image order (x fastest) into device order (x slowest, z fastest):
// voxel (x, y, z) goes to element (x * sizeY + y) * sizeZ + z. A transpose of x and z
// in cache-sized tiles, on all cores.
void reorderToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ,
                          float* deviceOrder);

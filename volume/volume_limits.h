#pragma once

#include <cstdint>

// Throws std::runtime_error for a volume the device cannot hold or walk: an empty
// axis, 2^31 voxels or more (indices are signed 32-bit), or a spacing that is not
// a positive finite float32 on some axis.
void checkDeviceLoadable(const uint64_t size[3], const double spacing[3]);

/*
 * Rejects volumes the renderer cannot index or walk, checking each axis in turn.
 */
#include "volume_limits.h"

#include <cmath>
#include <limits>
#include <stdexcept>

void checkDeviceLoadable(const uint64_t size[3], const double spacing[3]) {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    uint64_t count = 1;
    for (int a = 0; a < 3; ++a) {
        if (size[a] == 0) throw std::runtime_error("the CT series is empty");
        // Because count never exceeds the limit, the product cannot wrap; 2048 × 2048 × 512
        // reaches 2^31 and throws.
        if (size[a] > limit || count * size[a] > limit)
            throw std::runtime_error("the CT series has 2^31 voxels or more, more than the renderer can index");
        count *= size[a];
        // Converting to float first also rejects a tiny positive double such as 1e-50, which
        // becomes 0.
        const float s = static_cast<float>(spacing[a]);
        if (!(s > 0.0f) || !std::isfinite(s))
            throw std::runtime_error("the CT series has a voxel spacing of zero, less or not a number");
    }
}

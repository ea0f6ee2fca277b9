// Where the source, the detector and its pixels stand for one request.
#pragma once

#include <cstdint>

#include "drr_device.h"

enum class DrrVariant {
    Float,  // float32 images
    Uint8,  // 8-bit images: the detector is turned a quarter turn about the central ray
};

// The source stands 400 mm from the volume centre, the detector plane passes
// through the centre, pitch 0.3125 mm. The volume is turned by Rz(rz) Rx(rx) Ry(ry)
// (degrees) about its centre while the beam stays still. Computed in double,
// stored as float32.
DrrParameters computeDrrParameters(float rx, float ry, float rz, int32_t width, int32_t height, float threshold,
                                   const uint64_t size[3], const double spacing[3], const double origin[3],
                                   DrrVariant variant);

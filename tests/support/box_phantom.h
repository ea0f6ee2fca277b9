// A CT series of air with one box of 1000 HU, whose DRR is known in advance.
#pragma once

#include "synthetic_ct_series.h"

// 64 x 64 x 64 voxels of 1 mm; the box spans x 24..40, y 28..36, z 24..40 (mm),
// 16 mm wide along x, 8 mm along y and 16 mm deep along the beam at angles 0.
inline SyntheticCtSeries boxPhantom() {
    SyntheticCtSeries s;
    s.size = {64, 64, 64};
    s.spacing = {1.0, 1.0, 1.0};
    s.origin = {-31.5, 12.25, -200.0};
    s.rescaleSlope = 1.0;
    s.rescaleIntercept = -1024.0;
    s.stored = [](unsigned x, unsigned y, unsigned z) {
        const bool inBox = x >= 24 && x < 40 && y >= 28 && y < 36 && z >= 24 && z < 40;
        return static_cast<int16_t>(inBox ? 2024 : 0);
    };
    return s;
}

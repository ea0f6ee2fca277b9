// A synthetic chest-and-abdomen CT: air around an elliptic body of soft tissue
// under a layer of fat, two lungs in the upper part, a spine of vertebrae and
// discs, and ribs. Anatomy is laid out in millimetres relative to the field of
// view, so any size and spacing give the same body.
#pragma once

#include <array>

#include "synthetic_ct_series.h"

// Hounsfield units of the phantom's tissues.
namespace phantom_hu {
constexpr int air = -1000;
constexpr int lung = -850;
constexpr int fat = -100;
constexpr int softTissue = 40;
constexpr int disc = 80;
constexpr int cancellousBone = 300;
constexpr int corticalBone = 1000;
}  // namespace phantom_hu

// Columns, rows, slices and their spacing in mm. Values are stored with a
// rescale intercept of -1024.
SyntheticCtSeries bodyPhantomSeries(const std::array<unsigned, 3>& size, const std::array<double, 3>& spacing);

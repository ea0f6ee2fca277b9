// Measures of a rendered image used by the pipeline tests.
#pragma once

#include <cstddef>

struct DarkExtent {
    int columns;  // columns of the central row below the cut
    int rows;     // rows of the central column below the cut
};

template <class Pixel>
DarkExtent darkExtent(const Pixel* image, int width, int height, float cut) {
    DarkExtent e{0, 0};
    for (int c = 0; c < width; ++c) e.columns += static_cast<float>(image[(height / 2) * width + c]) < cut ? 1 : 0;
    for (int r = 0; r < height; ++r) e.rows += static_cast<float>(image[r * width + width / 2]) < cut ? 1 : 0;
    return e;
}

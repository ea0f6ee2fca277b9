// Writes synthetic CT series as real DICOM files (ITK with GDCM), one file per
// slice: the phantom tool and the tests' fixtures.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct SyntheticCtSeries {
    std::array<unsigned, 3> size{4, 3, 2};               // columns, rows, slices
    std::array<double, 3> spacing{1.0, 1.0, 1.0};        // mm
    std::array<double, 3> origin{0.0, 0.0, 0.0};         // position of the first slice
    double rescaleSlope = 1.0;
    double rescaleIntercept = -1024.0;
    // Stored value of voxel (x, y, z); the CT value is stored * slope + intercept.
    std::function<int16_t(unsigned x, unsigned y, unsigned z)> stored = [](unsigned, unsigned, unsigned) {
        return int16_t{1024};
    };
    std::string filePrefix = "slice";
    std::string seriesUid;  // a new one when empty
};

// Writes one file per slice into folder (created if missing); returns the series UID.
std::string writeSyntheticCtSeries(const std::string& folder, const SyntheticCtSeries& series);

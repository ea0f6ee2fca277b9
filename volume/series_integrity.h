// Checks that a DICOM series is whole before it is loaded: a damaged series
// would otherwise load with silently wrong values or a wrong slice spacing.
#pragma once

#include <string>
#include <vector>

// Throws std::runtime_error, naming the file and the fault, unless every file
// holds the full pixel data its header declares, all slices have one size, and
// the slice positions are distinct and evenly spaced (within 1% of the spacing,
// or 0.01 mm, whichever is larger).
void checkSeriesIntegrity(const std::vector<std::string>& files);

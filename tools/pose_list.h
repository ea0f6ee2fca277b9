// Poses for a batch of DRRs: a CSV of rx,ry,rz in degrees, one pose per line.
#pragma once

#include <istream>
#include <string>
#include <vector>

struct Pose {
    double rx = 0, ry = 0, rz = 0;
    int line = 0;        // in the file, from 1
    std::string error;   // why the line is not a pose; empty when it is one
};

// Blank lines and lines starting with '#' are skipped, and so is a first line
// that is not numbers (a header). Every other line is a pose, or a pose with
// an error that the batch reports and skips.
std::vector<Pose> readPoses(std::istream& in);

// Where pose `index` (from 0) goes: "{}" or "{:05d}" in the pattern is replaced
// by the index (zero-padded to the width given), otherwise "_00042" is inserted
// before the extension.
std::string batchOutputPath(const std::string& pattern, size_t index);

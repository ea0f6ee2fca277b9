// Writes a DRR as an image file, chosen by the file's extension.
#pragma once

#include <string>
#include <vector>

// The detector pitch, stored as pixel spacing where a format keeps one.
constexpr double drrPixelSpacingMm = 0.3125;

// .png: 8-bit (a float image is mapped to 0..255 over its finite range, NaN as 0);
// .tif/.tiff, .mha/.mhd, .nrrd: the pixels as they came, float32 or 8-bit, with
// the pixel spacing; .raw: the bytes exactly as received. Throws
// std::invalid_argument for another extension or a size that does not match.
void writeDrrImage(const std::string& path, const std::vector<char>& pixels, int width, int height, bool isFloat);

// Whether writeDrrImage knows the extension of path.
bool isDrrImageFileName(const std::string& path);

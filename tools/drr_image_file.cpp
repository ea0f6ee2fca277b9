/*
 * Writes a DRR pixel buffer to disk in a format picked from the lower-cased file extension.
 * writeDrrImage checks the name and the byte count first. A .raw file gets the bytes unchanged;
 * every other format goes through an ITK writer given the matching ImageIO, and float pixels bound
 * for PNG are first stretched to 8 bits by toBytes. On any exception the file at the path is
 * removed and the exception is rethrown.
 */
#include "drr_image_file.h"

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkMetaImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkPNGImageIO.h>
#include <itkTIFFImageIO.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

std::string extensionOf(const std::string& path) {
    // Lower-cased so "scan.PNG" matches ".png"; a path without an extension gives "", which ioFor
    // rejects.
    std::string e = std::filesystem::path(path).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e;
}

// A null pointer means the extension is unknown, and isDrrImageFileName uses that as its test.
itk::ImageIOBase::Pointer ioFor(const std::string& extension) {
    if (extension == ".png") return itk::PNGImageIO::New().GetPointer();
    if (extension == ".tif" || extension == ".tiff") return itk::TIFFImageIO::New().GetPointer();
    if (extension == ".mha" || extension == ".mhd") return itk::MetaImageIO::New().GetPointer();
    if (extension == ".nrrd") return itk::NrrdImageIO::New().GetPointer();
    return nullptr;
}

template <class Pixel>
void writeWithItk(const std::string& path, const Pixel* pixels, int width, int height, itk::ImageIOBase* io) {
    using Image = itk::Image<Pixel, 2>;
    auto image = Image::New();
    typename Image::RegionType region;
    // The region starts at index 0 and spans width columns by height rows, so the buffer holds
    // exactly width * height pixels for the memcpy below.
    region.SetSize({{static_cast<itk::SizeValueType>(width), static_cast<itk::SizeValueType>(height)}});
    image->SetRegions(region);
    image->Allocate();
    // Row-major with the column fastest, as on the wire.
    std::memcpy(image->GetBufferPointer(), pixels, static_cast<size_t>(width) * height * sizeof(Pixel));
    typename Image::SpacingType spacing;
    spacing.Fill(drrPixelSpacingMm);
    image->SetSpacing(spacing);
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    // The IO is set explicitly, so the format comes from ioFor and not from the writer's own
    // choice by file name.
    writer->SetImageIO(io);
    writer->SetFileName(path);
    writer->Update();
}

// A float image for an 8-bit format: its finite range spread over 0..255.
std::vector<unsigned char> toBytes(const float* pixels, size_t count) {
    // lo and hi start past every finite value; if no pixel is finite they stay crossed, and range
    // becomes 0.
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (size_t k = 0; k < count; ++k)
        if (std::isfinite(pixels[k])) {
            lo = std::min(lo, pixels[k]);
            hi = std::max(hi, pixels[k]);
        }
    std::vector<unsigned char> out(count, 0);
    // The difference is taken in double so that extreme lo and hi cannot overflow float. Example:
    // lo 2, hi 6, pixel 3 gives 1 / 4 * 255 = 63.75, rounded to 64.
    const double range = hi > lo ? static_cast<double>(hi) - lo : 0.0;
    for (size_t k = 0; k < count; ++k) {
        const float v = pixels[k];
        if (std::isnan(v)) continue;  // 0
        if (v == std::numeric_limits<float>::infinity()) {
            out[k] = 255;
        } else if (std::isfinite(v) && range > 0) {
            out[k] = static_cast<unsigned char>(std::lround((v - lo) / range * 255.0));
        }
    }
    return out;
}

}  // namespace

bool isDrrImageFileName(const std::string& path) {
    const std::string e = extensionOf(path);
    return e == ".raw" || ioFor(e);
}

void writeDrrImage(const std::string& path, const std::vector<char>& pixels, int width, int height, bool isFloat) {
    const std::string extension = extensionOf(path);
    if (!isDrrImageFileName(path))
        throw std::invalid_argument("cannot tell the image format of '" + path +
                                    "': use .png, .tif, .tiff, .mha, .mhd, .nrrd or .raw");
    const size_t count = static_cast<size_t>(width) * height;
    // Example: 512 x 512 as float32 needs 1,048,576 bytes, and as 8-bit 262,144.
    if (width <= 0 || height <= 0 || pixels.size() != count * (isFloat ? 4 : 1))
        throw std::invalid_argument("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels cannot be made of " + std::to_string(pixels.size()) + " bytes");
    try {
        if (extension == ".raw") {
            std::ofstream file(path, std::ios::binary);
            file.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
            // Closed before the check so that a failure while flushing shows in the stream state.
            file.close();
            if (!file) throw std::runtime_error("cannot write " + path);
            return;
        }
        // Not null here: the name passed isDrrImageFileName and the extension is not ".raw".
        const itk::ImageIOBase::Pointer io = ioFor(extension);
        if (!isFloat) {
            writeWithItk(path, reinterpret_cast<const unsigned char*>(pixels.data()), width, height, io);
        } else if (extension == ".png") {
            const std::vector<unsigned char> bytes = toBytes(reinterpret_cast<const float*>(pixels.data()), count);
            writeWithItk(path, bytes.data(), width, height, io);
        } else {
            writeWithItk(path, reinterpret_cast<const float*>(pixels.data()), width, height, io);
        }
    } catch (...) {
        // The error_code overload cannot throw, so a failed removal never replaces the exception
        // being rethrown.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);  // no half-written file
        throw;
    }
}

/*
 * Checks a DICOM series file by file before its voxels are used. Each header is read with GDCM up
 * to the pixel data. The check then confirms that uncompressed pixel data is all present and that
 * each slice has the first one's size. When positions are given, their spacing along the slice
 * normal must be even. Any failure throws std::runtime_error with a message naming the file or the
 * gap.
 */
#include "series_integrity.h"

#include <gdcmAttribute.h>
#include <gdcmReader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

struct SliceHeader {
    unsigned rows = 0, columns = 0;
    std::array<double, 3> position{};
    std::array<double, 6> orientation{};
    // position and orientation hold values only when this is true.
    bool hasPosition = false;
};

template <uint16_t Group, uint16_t Element>
bool has(const gdcm::DataSet& ds) {
    return ds.FindDataElement(gdcm::Tag(Group, Element));
}

// Default stream formatting, e.g. "1.25" rather than std::to_string's "1.250000".
std::string describe(double v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

// Reads the header, stopping at the pixel data, whose value is skipped: the
// stream then stands at its first byte, and the file must hold all of it.
SliceHeader readSliceHeader(const std::string& file) {
    const gdcm::Tag pixelData(0x7fe0, 0x0010);
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    if (!reader.ReadUpToTag(pixelData, std::set<gdcm::Tag>{pixelData}))
        throw std::runtime_error("'" + file + "' is not a readable DICOM file");
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    if (!has<0x0028, 0x0010>(ds) || !has<0x0028, 0x0011>(ds) || !has<0x0028, 0x0100>(ds))
        throw std::runtime_error("'" + file + "' does not say the size of its pixel data");
    SliceHeader h;
    gdcm::Attribute<0x0028, 0x0010> rows;
    gdcm::Attribute<0x0028, 0x0011> columns;
    gdcm::Attribute<0x0028, 0x0100> bitsAllocated;
    // Samples per pixel and frames default to 1 when the header leaves them out.
    gdcm::Attribute<0x0028, 0x0002> samples{1};
    gdcm::Attribute<0x0028, 0x0008> frames{1};
    rows.SetFromDataSet(ds);
    columns.SetFromDataSet(ds);
    bitsAllocated.SetFromDataSet(ds);
    if (has<0x0028, 0x0002>(ds)) samples.SetFromDataSet(ds);
    if (has<0x0028, 0x0008>(ds)) frames.SetFromDataSet(ds);
    h.rows = rows.GetValue();
    h.columns = columns.GetValue();

    const uintmax_t fileSize = std::filesystem::file_size(file);
    const size_t at = reader.GetStreamCurrentPosition();
    // -1 means the reader could not tell its position; a position at the end of the file means
    // nothing follows the header.
    if (at == static_cast<size_t>(-1) || at >= fileSize)
        throw std::runtime_error("'" + file + "' holds no pixel data");
    // Encapsulated (compressed) pixel data has no size fixed by the header, so only native data is
    // measured. Example: 512 x 512, 1 sample, 16 bits, 1 frame needs 524,288 bytes; 12 bits
    // allocated round up to 2 bytes.
    if (!reader.GetFile().GetHeader().GetDataSetTransferSyntax().IsEncapsulated()) {
        const uintmax_t expected = uintmax_t{h.rows} * h.columns * std::max(1, static_cast<int>(samples.GetValue())) *
                                   ((bitsAllocated.GetValue() + 7u) / 8u) *
                                   static_cast<uintmax_t>(std::max(1, frames.GetValue()));
        if (fileSize - at < expected)
            throw std::runtime_error("'" + file + "' holds " + std::to_string(fileSize - at) + " of the " +
                                     std::to_string(expected) + " bytes of its pixel data: the file is cut short");
    }
    // A slice is placed only when it has both position and orientation.
    if (has<0x0020, 0x0032>(ds) && has<0x0020, 0x0037>(ds)) {
        gdcm::Attribute<0x0020, 0x0032> position;
        gdcm::Attribute<0x0020, 0x0037> orientation;
        position.SetFromDataSet(ds);
        orientation.SetFromDataSet(ds);
        for (int i = 0; i < 3; ++i) h.position[i] = position.GetValue(i);
        for (int i = 0; i < 6; ++i) h.orientation[i] = orientation.GetValue(i);
        h.hasPosition = true;
    }
    return h;
}

}  // namespace

void checkSeriesIntegrity(const std::vector<std::string>& files) {
    std::vector<SliceHeader> slices;
    slices.reserve(files.size());
    for (const std::string& file : files) {
        slices.push_back(readSliceHeader(file));
        const SliceHeader& first = slices.front();
        // Each file is compared with the first as it is read, so the first mismatch throws without
        // reading the files after it.
        if (slices.back().rows != first.rows || slices.back().columns != first.columns)
            throw std::runtime_error("slices of different sizes in one series: '" + files.front() + "' has " +
                                     std::to_string(first.columns) + " x " + std::to_string(first.rows) + ", '" +
                                     file + "' " + std::to_string(slices.back().columns) + " x " +
                                     std::to_string(slices.back().rows));
    }
    // With fewer than two slices there is no spacing to check.
    if (slices.size() < 2) return;

    // Positions along the slice normal.
    const SliceHeader& first = slices.front();
    if (!first.hasPosition) return;  // nothing to check them by; ITK stacks them in file order
    const auto& o = first.orientation;
    // Cross product of the row and column direction cosines: an axial orientation 1,0,0,0,1,0
    // gives (0, 0, 1), so along holds z.
    const std::array<double, 3> normal = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                                          o[0] * o[4] - o[1] * o[3]};
    std::vector<double> along;
    for (size_t i = 0; i < slices.size(); ++i) {
        // Once the first slice has a position, every slice must have one.
        if (!slices[i].hasPosition) throw std::runtime_error("'" + files[i] + "' has no slice position");
        const auto& p = slices[i].position;
        along.push_back(p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2]);
    }
    // Sorted because file order need not be spatial order; a doubled slice then shows as a gap of
    // 0.
    std::sort(along.begin(), along.end());
    // Example: positions 0, 1.25, 2.5, 5 span 5 over 3 gaps, so mean 1.667 and tolerance 0.0167.
    // The gap of 1.25 differs by 0.417 and throws.
    const double mean = (along.back() - along.front()) / static_cast<double>(along.size() - 1);
    const double tolerance = std::max(0.01, 0.01 * mean);
    // Written as a negation so that a NaN mean also throws.
    if (!(mean > tolerance))
        throw std::runtime_error("the " + std::to_string(along.size()) + " slices share one position");
    for (size_t i = 1; i < along.size(); ++i) {
        const double gap = along[i] - along[i - 1];
        if (std::fabs(gap - mean) > tolerance)
            throw std::runtime_error("slice positions are not evenly spaced: a gap of " + describe(gap) +
                                     " mm where the series averages " + describe(mean) +
                                     " mm (a slice missing, doubled or damaged)");
    }
}

// A loaded CT volume and the two render requests made on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class DrrGenerator {
public:
    // Reads the first DICOM series of a folder (not its subfolders) and makes it the
    // device's current volume. Throws an exception derived from std::exception on failure.
    explicit DrrGenerator(const std::string& folder);
    ~DrrGenerator();
    DrrGenerator(const DrrGenerator&) = delete;
    DrrGenerator& operator=(const DrrGenerator&) = delete;

    // A new malloc'ed row-major array of width x height pixels; the caller frees it.
    float* generateDRR(float rx, float ry, float rz, int32_t width, int32_t height, float threshold);
    unsigned char* generateDRR_uc(float rx, float ry, float rz, int32_t width, int32_t height, float threshold);

    // The CT image as read; defined where ITK is in use (ct_volume.h).
    struct CtVolume;
    CtVolume& ctVolume() { return *ctImage; }

private:
    std::unique_ptr<CtVolume> ctImage;
};

// Entry points into single kernels and into the device state, for tests and
// diagnostics. Plain C++ like drr_device.h.
#pragma once

#include <cstdint>
#include <vector>

#include "drr_device.h"

struct RawRender {
    std::vector<float> image;       // drrCUDA output (flag 0)
    std::vector<unsigned char> imageUc;  // drrCUDA_uc output (flag != 0)
    std::vector<int32_t> histogram; // 256 bins
};

// Runs only the ray-casting kernel over the current volume (in its tiles of
// 16 x 16 pixels; config is not used), with an image buffer of elementCount
// elements (at least width x height), so that writes past the image can be seen.
RawRender renderRaw(LaunchConfig config, const DrrParameters& parameters, int32_t flag,
                    int32_t elementCount);

// cal_hist on a given histogram; returns {lo, hi}.
std::vector<int32_t> runCalHist(const std::vector<int32_t>& histogram);

// hist / hist_uc on a given image with a given {lo, hi}.
std::vector<float> runHist(const std::vector<float>& image, int32_t width, int32_t height,
                           int32_t lo, int32_t hi, LaunchConfig config);
std::vector<unsigned char> runHistUc(const std::vector<unsigned char>& image, int32_t width,
                                     int32_t height, int32_t lo, int32_t hi, LaunchConfig config);

// The module asks the device for its texture limit once; this makes the next
// upload ask again, for tests that change what the device reports.
void forgetDeviceLimits();

// The CPU build walks rays with its SIMD form; false selects the scalar walk of
// the kernel source, which the SIMD form must match bit for bit. No effect on
// the GPU build.
void useSimdWalk(bool simd);

struct DeviceStateSnapshot {
    int32_t sizeCT[3];
    float spacing[3];
    int32_t imageSize[2];
    DrrParameters parameters;
    const void* volume;          // d_ct
    unsigned long long texture;  // ctTexture
    const void* drr;             // d_drr
    const void* drrUc;           // d_drr_uc
};
DeviceStateSnapshot readDeviceState();

// The current device volume (d_ct), in device order.
std::vector<float> readDeviceVolume();

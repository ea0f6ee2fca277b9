// Host-side interface of the device module. Plain C++: no CUDA types, no ITK,
// so that any host code can include it whichever build of the module it links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// Fifteen float32 values copied as one 60-byte block into d_DRR_Parameters.
struct DrrParameters {
    float columnStep[3];      // world vector from a pixel to the next in its row
    float rowStep[3];         // world vector from a pixel to the one below it
    float detectorOrigin[3];  // world position of pixel (0, 0)
    float sourcePosition[3];  // world position of the X-ray source
    float imageWidth;
    float imageHeight;
    float threshold;          // only voxels strictly above it contribute
};
static_assert(sizeof(DrrParameters) == 60, "DrrParameters must be a packed 60-byte block");

struct LaunchConfig {
    int32_t threadsPerBlock;
    int32_t blockCount;
};

// A failed runtime operation of the device module (allocation, copy, launch, ...).
class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& what, int status)
        : std::runtime_error(what), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Installs a volume in device order (x slowest, z fastest) as the current volume.
// Throws std::invalid_argument for a size or spacing the kernels cannot walk, and
// DeviceError when the device cannot take it; in both cases the previous volume
// stays current. The copy is complete on the device when the call returns.
void uploadCT(const float* voxels, const int32_t size[3], const float spacing[3]);

// The same, with the voxels written by fill(buffer, count) in device order into
// the buffer the device needs: the device volume itself on the CPU build (no
// copy at all), a host staging buffer on the GPU build.
void uploadCTFilled(const int32_t size[3], const float spacing[3],
                    const std::function<void(float* voxels, size_t count)>& fill);

// Image buffer of one request: flag 0 selects float32 (d_drr), any other value uint8 (d_drr_uc).
void allocDRR(int32_t width, int32_t height, int32_t flag);
void freeDRR(int32_t flag);

// One complete render into a new host array (malloc; the caller frees it).
float* launchDRR(LaunchConfig config, const DrrParameters* parameters);
unsigned char* launchDRR_uc(LaunchConfig config, const DrrParameters* parameters);

// maxThreadsPerBlock of device 0.
int32_t deviceMaxThreadsPerBlock();

// Which build of the module this is.
struct DeviceBackend {
    bool cpu;         // true for the CPU build
    int threadCount;  // worker threads of the CPU build, 0 for the GPU build
};
DeviceBackend deviceBackend();

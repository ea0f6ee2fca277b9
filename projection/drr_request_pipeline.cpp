// generateDRR and generateDRR_uc: one request from angles to a host image.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ct_volume.h"
#include "drr_device.h"
#include "drr_generator.h"
#include "projection_geometry.h"

namespace {

// Releases the request's image buffer when the render leaves early.
class ImageBufferLease {
public:
    // The buffer is allocated in the constructor, so a lease exists only once allocDRR has
    // succeeded; if allocDRR throws, no destructor runs and nothing is freed.
    ImageBufferLease(int32_t width, int32_t height, int32_t flag) : flag_(flag) { allocDRR(width, height, flag); }
    // Runs on every exit, including when launch throws. It frees only if release() has not run,
    // and it swallows a freeDRR failure so the launch's own exception is the one that propagates.
    ~ImageBufferLease() {
        if (held_) {
            try {
                freeDRR(flag_);
            } catch (...) {  // the render's own failure is the one to report
            }
        }
    }
    // held_ is cleared before the call, so the destructor does not retry a freeDRR that throws
    // here.
    void release() {
        held_ = false;
        freeDRR(flag_);
    }

private:
    int32_t flag_;
    bool held_ = true;
};

template <class Pixel>
Pixel* runRequest(CtImage& image, float rx, float ry, float rz, int32_t width, int32_t height, float threshold,
                  DrrVariant variant, Pixel* (*launch)(LaunchConfig, const DrrParameters*)) {
    // Computed in 64 bits so width * height cannot overflow before the limit check; e.g. 50000 x
    // 50000 float pixels is 10^10 bytes, above INT32_MAX, and is rejected.
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (width <= 0 || height <= 0 || pixels * static_cast<int64_t>(sizeof(Pixel)) > INT32_MAX)
        throw std::invalid_argument("DRR size " + std::to_string(width) + " x " + std::to_string(height) +
                                    " is out of range");

    // The world frame puts the volume's corner at the origin, whatever the series recorded.
    CtImage::PointType zero;
    zero.Fill(0.0);
    image.SetOrigin(zero);
    const CtImage::SpacingType& s = image.GetSpacing();
    // Read back after the reset, so the origin is zero here and the volume centre is size *
    // spacing / 2 on each axis.
    const CtImage::PointType& o = image.GetOrigin();
    const CtImage::SizeType& n = image.GetBufferedRegion().GetSize();
    const double spacing[3] = {s[0], s[1], s[2]};
    const double origin[3] = {o[0], o[1], o[2]};
    const uint64_t size[3] = {n[0], n[1], n[2]};
    const DrrParameters parameters =
        computeDrrParameters(rx, ry, rz, width, height, threshold, size, spacing, origin, variant);

    const int32_t threadsPerBlock = deviceMaxThreadsPerBlock();
    // Enough blocks to cover every pixel; e.g. 1000 x 1000 pixels at 1024 threads per block gives
    // ceil(976.56) = 977 blocks.
    const auto blockCount = static_cast<int32_t>(std::ceil(static_cast<double>(pixels) / threadsPerBlock));

    const int32_t flag = variant == DrrVariant::Float ? 0 : 1;
    ImageBufferLease buffer(width, height, flag);
    Pixel* result = launch(LaunchConfig{threadsPerBlock, blockCount}, &parameters);
    // If freeing fails after a successful launch, the host image is freed before rethrowing,
    // because the caller never receives it.
    try {
        buffer.release();
    } catch (...) {
        std::free(result);
        throw;
    }
    return result;
}

}  // namespace

float* DrrGenerator::generateDRR(float rx, float ry, float rz, int32_t width, int32_t height, float threshold) {
    return runRequest<float>(*ctImage->image, rx, ry, rz, width, height, threshold, DrrVariant::Float, launchDRR);
}

unsigned char* DrrGenerator::generateDRR_uc(float rx, float ry, float rz, int32_t width, int32_t height,
                                            float threshold) {
    return runRequest<unsigned char>(*ctImage->image, rx, ry, rz, width, height, threshold, DrrVariant::Uint8,
                                     launchDRR_uc);
}

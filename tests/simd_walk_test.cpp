// The CPU backend's SIMD walk against the scalar walk of the kernel source:
// every raw value and every histogram count must be the same, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "device_fixtures.h"
#include "drr_device.h"
#include "drr_device_testing.h"
#include "projection_geometry.h"

namespace {

// Voxel counts and spacing in the form uploadCT takes.
struct Volume {
    int32_t size[3];
    float spacing[3];
};

// Uploads a volume of random values (negative ones, whole ones and ones equal to
// the thresholds used below included).
void uploadRandom(const Volume& v, std::mt19937& random) {
    // One voxel in eight is exactly 250, a threshold used below, and one in eight is a whole
    // number. The rest are arbitrary in [-1000, 3000).
    std::uniform_real_distribution<float> value(-1000.0f, 3000.0f);
    // The voxel count is multiplied in size_t.
    std::vector<float> voxels(static_cast<size_t>(v.size[0]) * v.size[1] * v.size[2]);
    for (float& x : voxels) {
        const unsigned kind = random() % 8;
        x = kind == 0 ? 250.0f : kind == 1 ? std::floor(value(random)) : value(random);
    }
    uploadCT(voxels.data(), v.size, v.spacing);
}

// The raw ray cast through both walks; the first difference, or "".
std::string compareWalks(const DrrParameters& p, const std::string& what) {
    // Pixel count, from the block's float width and height.
    const int32_t n = static_cast<int32_t>(p.imageWidth) * static_cast<int32_t>(p.imageHeight);
    // Flag 0 renders the float image and flag 1 the 8-bit one; the histogram is compared for both.
    for (const int32_t flag : {0, 1}) {
        // useSimdWalk switches the walk for later renders, so the same block is rendered once each
        // way on oneThread.
        useSimdWalk(false);
        const RawRender scalar = renderRaw(oneThread, p, flag, n);
        useSimdWalk(true);
        const RawRender simd = renderRaw(oneThread, p, flag, n);
        if (scalar.histogram != simd.histogram) return what + ": histograms differ";
        // memcmp compares bits, so 0 against -0, or NaNs with different bits, count as differences
        // that == would hide. The loop then names the first differing pixel.
        if (flag == 0 && std::memcmp(scalar.image.data(), simd.image.data(), scalar.image.size() * 4) != 0) {
            for (int32_t k = 0; k < n; ++k)
                if (std::memcmp(&scalar.image[k], &simd.image[k], 4) != 0)
                    return what + ": pixel " + std::to_string(k) + " is " + std::to_string(simd.image[k]) +
                           ", the scalar walk gives " + std::to_string(scalar.image[k]);
        }
        if (flag != 0 && scalar.imageUc != simd.imageUc) return what + ": 8-bit images differ";
    }
    return "";
}

// Declared ahead so the test below can run it once per target.
void compareRandomWalks();

// Every instruction set this processor runs and the binary holds (AVX-512, AVX2,
// SSE4, ...), not only the one the dispatch would pick.
TEST(SimdWalk, MatchesTheScalarWalkOverRandomVolumesPosesAndSizes) {
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        // Limits dispatch to this one target, so every supported code path runs, not only the
        // best.
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        compareRandomWalks();
    }
    // 0 restores the normal target set for later tests.
    hwy::SetSupportedTargetsForTest(0);
}

void compareRandomWalks() {
    // Fixed seed: the same volumes, poses and sizes every run.
    std::mt19937 random(20261216);
    // Odd sizes, a 1 x 1 column and a thin 64 x 3 slab, with unequal spacing.
    const Volume volumes[] = {
        {{7, 13, 5}, {0.9f, 0.35f, 1.7f}},  {{31, 17, 23}, {0.25f, 0.5f, 0.3f}},
        {{1, 1, 9}, {1.0f, 1.0f, 0.6f}},    {{64, 3, 40}, {0.3125f, 2.0f, 0.25f}},
        {{19, 19, 19}, {0.4f, 0.4f, 0.4f}},
    };
    const float gimbal[][3] = {{90, 0, 0}, {-90, 90, 0}, {0, 90, 0}, {90, 90, 90}, {180, 0, 0},
                               {0, 0, 45}, {0, -90, 0}, {45, 45, 0}, {-90, 0, 90}};
    std::uniform_real_distribution<float> angle(-360.0f, 360.0f);
    std::uniform_int_distribution<int> extent(1, 70);
    const float thresholds[] = {-1000.0f, 0.0f, 250.0f, 2999.0f};
    for (const Volume& v : volumes) {
        uploadRandom(v, random);
        const uint64_t size64[3] = {static_cast<uint64_t>(v.size[0]), static_cast<uint64_t>(v.size[1]),
                                    static_cast<uint64_t>(v.size[2])};
        const double spacing64[3] = {v.spacing[0], v.spacing[1], v.spacing[2]};
        const double origin[3] = {0, 0, 0};
        for (int pose = 0; pose < 24; ++pose) {
            float rx = angle(random), ry = angle(random), rz = angle(random);
            // The first nine poses take fixed angles. The random draws still happen, so later
            // poses keep the same values.
            if (pose < 9) rx = gimbal[pose][0], ry = gimbal[pose][1], rz = gimbal[pose][2];
            const int width = extent(random), height = extent(random);
            // Thresholds cycle with the pose, and even poses use the float variant.
            const float threshold = thresholds[pose % 4];
            const DrrParameters p =
                computeDrrParameters(rx, ry, rz, width, height, threshold, size64, spacing64, origin,
                                     pose % 2 == 0 ? DrrVariant::Float : DrrVariant::Uint8);
            const std::string what = std::to_string(v.size[0]) + "x" + std::to_string(v.size[1]) + "x" +
                                     std::to_string(v.size[2]) + " at (" + std::to_string(rx) + ", " +
                                     std::to_string(ry) + ", " + std::to_string(rz) + "), " + std::to_string(width) +
                                     " x " + std::to_string(height);
            const std::string difference = compareWalks(p, what);
            EXPECT_EQ(difference, "");
        }
    }
}

// Rays along faces and edges of the box, through voxel corners, and from inside it.
TEST(SimdWalk, MatchesTheScalarWalkOnGrazingRays) {
    std::mt19937 random(7);
    // Unit spacing puts voxel faces on whole coordinates, which the ray cases below hit exactly.
    const Volume v{{6, 5, 4}, {1.0f, 1.0f, 1.0f}};
    uploadRandom(v, random);
    struct Case {
        const char* name;
        float source[3];
        float origin[3];
        float column[3];
        float row[3];
        int width, height;
    } cases[] = {
        {"along z, on the grid planes", {0, 0, -10}, {-1, -1, 14}, {1, 0, 0}, {0, 1, 0}, 9, 8},
        {"along z, half steps across faces", {3, 2.5f, -10}, {-1, -1, 14}, {0.5f, 0, 0}, {0, 0.5f, 0}, 17, 15},
        {"along x, on the grid planes", {-10, 0, 0}, {16, -1, -1}, {0, 1, 0}, {0, 0, 1}, 8, 7},
        {"diagonal through corners", {-4, -4, -4}, {10, 9, 8}, {-1, 1, 0}, {0, -1, 1}, 5, 5},
        {"from inside the box", {3, 2.5f, 2}, {-5, -5, 12}, {1, 0, 0}, {0, 1, 0}, 11, 11},
        {"pixel on the source", {3, 2, 2}, {3, 2, 2}, {0, 0, 0}, {0, 0, 0}, 1, 1},
    };
    for (const Case& c : cases) {
        // The block is set by hand, bypassing computeDrrParameters, so rays can be aimed exactly.
        // In the last case both steps are zero and the pixel sits on the source.
        DrrParameters p{};
        for (int a = 0; a < 3; ++a) {
            p.sourcePosition[a] = c.source[a];
            p.detectorOrigin[a] = c.origin[a];
            p.columnStep[a] = c.column[a];
            p.rowStep[a] = c.row[a];
        }
        p.imageWidth = static_cast<float>(c.width);
        p.imageHeight = static_cast<float>(c.height);
        // -2000 is below every voxel value; 250 equals one voxel in eight.
        for (const float threshold : {-2000.0f, 250.0f}) {
            p.threshold = threshold;
            EXPECT_EQ(compareWalks(p, c.name), "");
        }
    }
}

}  // namespace

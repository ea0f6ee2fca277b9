// Ray casting and histogram stretch on the CPU build of the device module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <cstdlib>
#include <memory>
#include <future>
#include <vector>

#include "cpu_runtime.h"
#include "device_fixtures.h"
#include "drr_device.h"
#include "drr_device_testing.h"
#include "projection_geometry.h"

namespace {

// A column of four voxels of spacing 1 along one axis, values given in walk order 0..3.
enum class Axis { X, Z };

// The volume is 4 voxels of spacing 1 along the chosen axis and 1 along the other two axes. In
// device order, x is slowest and z is fastest, so with either shape the element index equals the
// walk index.
void uploadColumn(Axis axis, std::vector<float> values) {
    if (axis == Axis::Z)
        uploadVolume(values, 1, 1, 4);
    else
        uploadVolume(values, 4, 1, 1);  // x slowest: element index is the x index
}

// A ray along the column through the voxel centres, from source coordinate a to pixel coordinate b.
DrrParameters columnRay(Axis axis, float a, float b, float threshold = 0.0f) {
    // The two other coordinates are fixed at 0.5, which puts the ray through the voxel centres of
    // the 1-wide column.
    return axis == Axis::Z ? singleRay(0.5f, 0.5f, a, 0.5f, 0.5f, b, threshold)
                           : singleRay(a, 0.5f, 0.5f, b, 0.5f, 0.5f, threshold);
}

float rawValue(const DrrParameters& p, int* bin = nullptr) {
    // The render has one pixel, so exactly one histogram bin holds a count of 1. That bin is the
    // pixel's bin.
    const RawRender r = renderRaw(oneThread, p, 0, 1);
    if (bin != nullptr)
        for (int b = 0; b < 256; ++b)
            if (r.histogram[b] == 1) *bin = b;
    return r.image[0];
}

struct ColumnCase {
    const char* name;
    std::vector<float> values;
    float source, pixel, threshold;
    // The expected values fit 255 minus the sum of the sampled voxels over the ray length |D|. In
    // the "forward" case |D| is 20, and 255 - (3 + 4) / 20 = 254.65.
    float expected;  // raw grey value
    int bin;
};

void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Axis a, std::ostream* os) { *os << (a == Axis::Z ? "z" : "x"); }

class ColumnWalk : public ::testing::TestWithParam<std::tuple<Axis, ColumnCase>> {};

TEST_P(ColumnWalk, SamplesTheVoxelsEnteredWithParametricWeights) {
    const Axis axis = std::get<0>(GetParam());
    const ColumnCase& c = std::get<1>(GetParam());
    // Each case runs along both z and x, so both index paths must give the same grey value.
    uploadColumn(axis, c.values);
    int bin = -1;
    const float value = rawValue(columnRay(axis, c.source, c.pixel, c.threshold), &bin);
    EXPECT_NEAR(value, c.expected, 2e-4) << c.name;
    EXPECT_EQ(bin, c.bin) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnWalk,
    ::testing::Combine(
        ::testing::Values(Axis::Z, Axis::X),
        ::testing::Values(
            // Forward: the first two layers behind the entry face add nothing; 3/20 + 4/20.
            ColumnCase{"forward", {1, 2, 3, 4}, -10, 10, 0, 254.65f, 254},
            // Backward: the first layer adds nothing; (3 + 2 + 1) / 24.
            ColumnCase{"backward", {1, 2, 3, 4}, 14, -10, 0, 254.75f, 254},
            ColumnCase{"at threshold", {5, 5, 5, 5}, -10, 10, 5, 255.0f, 255},
            ColumnCase{"just above threshold", {5, 5, 5, 5}, -10, 10, 4.999f, 254.5f, 254},
            ColumnCase{"sum above 255 folds to 255", {1e6f, 1e6f, 1e6f, 1e6f}, -10, 10, 0, 255.0f, 255},
            ColumnCase{"negative sum folds to 0", {-1e4f, -1e4f, -1e4f, -1e4f}, -10, 10, -2e4f, 0.0f, 0},
            // Exact weights of 1/16: (2040 + 2040) / 16 = 255.
            ColumnCase{"sum of exactly 255", {0, 0, 2040, 2040}, -12, 4, 0, 0.0f, 0})),
    [](const auto& info) {
        // Non-alphanumeric characters in case names, such as spaces, become '_' so each name can
        // serve as a test name.
        std::string name = std::string(std::get<0>(info.param) == Axis::Z ? "z_" : "x_") + std::get<1>(info.param).name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(RayCast, RayBesideTheBoxAddsNothing) {
    // The column covers x and y from 0 to 1. The first ray is at x = 5.5 and the second at y = -3,
    // so both miss it.
    uploadColumn(Axis::Z, {100, 100, 100, 100});
    int bin = -1;
    // A ray that samples nothing keeps the full value of 255 and lands in the top bin.
    EXPECT_EQ(rawValue(singleRay(5.5f, 0.5f, -10, 5.5f, 0.5f, 10), &bin), 255.0f);
    EXPECT_EQ(bin, 255);
    EXPECT_EQ(rawValue(singleRay(0.5f, -3.0f, -10, 0.5f, -3.0f, 10)), 255.0f);
}

// A tilted 37 x 23 view of a random volume, as the server would render it.
DrrParameters tiltedView(int width, int height, DrrVariant variant = DrrVariant::Float) {
    // These size and spacing values must match uploadRandomVolume, so the view is computed for the
    // volume that is actually on the device.
    const uint64_t size[3] = {24, 20, 16};
    const double spacing[3] = {1.5, 1.25, 2.0};
    const double origin[3] = {0, 0, 0};
    return computeDrrParameters(20, -35, 50, width, height, -0.5f, size, spacing, origin, variant);
}

void uploadRandomVolume() {
    const std::vector<float> voxels = randomVoxels(24 * 20 * 16);
    const int32_t size[3] = {24, 20, 16};
    const float spacing[3] = {1.5f, 1.25f, 2.0f};
    uploadCT(voxels.data(), size, spacing);
}

TEST(RayCast, ByteImageHoldsTheBinOfEachFloatPixelAndTheHistogramCountsThem) {
    uploadRandomVolume();
    const int width = 37, height = 23, n = width * height;
    // 851 pixels at 64 threads per block need (851 + 63) / 64 = 14 blocks, which is 896 threads.
    const LaunchConfig config{64, (n + 63) / 64};
    const DrrParameters p = tiltedView(width, height);
    const RawRender f = renderRaw(config, p, 0, n);
    const RawRender u = renderRaw(config, p, 1, n);
    std::vector<int> counts(256, 0);
    int hits = 0;
    for (int k = 0; k < n; ++k) {
        ASSERT_GE(f.image[k], 0.0f);
        ASSERT_LE(f.image[k], 255.0f);
        // The byte image must equal the truncated float value, and both histograms must count
        // exactly these truncated bins.
        const int bin = static_cast<int>(f.image[k]);
        EXPECT_EQ(u.imageUc[k], bin) << k;
        ++counts[bin];
        // A pixel below 255 means its ray sampled at least one voxel.
        if (f.image[k] < 255.0f) ++hits;
    }
    EXPECT_GT(hits, n / 4) << "the view should cross the volume";
    EXPECT_EQ(f.histogram, counts);
    EXPECT_EQ(u.histogram, counts);
}

TEST(RayCast, ExtraThreadsOfALaunchWriteNothing) {
    uploadRandomVolume();
    const DrrParameters p = tiltedView(20, 15);  // 300 pixels, one block of 1024 threads
    const RawRender f = renderRaw(LaunchConfig{1024, 1}, p, 0, 1024);
    const RawRender u = renderRaw(LaunchConfig{1024, 1}, p, 1, 1024);
    // Pixels 300 to 1023 have no image position. They must still hold -12345 and 0xAB, and the
    // histogram must total 300, so the 724 extra threads write nothing.
    for (int k = 300; k < 1024; ++k) {
        ASSERT_EQ(f.image[k], -12345.0f) << k;
        ASSERT_EQ(u.imageUc[k], 0xAB) << k;
    }
    int total = 0;
    for (int c : f.histogram) total += c;
    EXPECT_EQ(total, 300);
    // The launch shape does not change any pixel.
    const RawRender small = renderRaw(LaunchConfig{7, 43}, p, 0, 301);
    for (int k = 0; k < 300; ++k) ASSERT_EQ(small.image[k], f.image[k]) << k;
}

TEST(RayCast, ImageBitsDoNotDependOnTheNumberOfCpuThreads) {
    uploadRandomVolume();
    const int width = 64, height = 48;
    const DrrParameters p = tiltedView(width, height);
    std::vector<std::vector<float>> images;
    for (int threads : {1, 2, 5}) {
        cpu_runtime::setThreadCount(threads);
        allocDRR(width, height, 0);
        // launchDRR returns a buffer that the caller releases with std::free. The unique_ptr does
        // this when the iteration ends.
        std::unique_ptr<float, decltype(&std::free)> image(launchDRR(LaunchConfig{128, 24}, &p), &std::free);
        freeDRR(0);
        images.emplace_back(image.get(), image.get() + width * height);
    }
    cpu_runtime::setThreadCount(0);
    // memcmp compares the raw bits, 4 bytes per float, so even rounding differences between thread
    // counts would fail the test.
    EXPECT_EQ(0, std::memcmp(images[0].data(), images[1].data(), images[0].size() * 4));
    EXPECT_EQ(0, std::memcmp(images[0].data(), images[2].data(), images[0].size() * 4));
}

TEST(CalHist, FindsTheLowestAndHighestOccupiedBins) {
    std::vector<int32_t> histogram(256, 0);
    // An empty histogram gives {0, 0}, the same result as one with only bin 0 filled.
    EXPECT_EQ(runCalHist(histogram), (std::vector<int32_t>{0, 0}));
    histogram[3] = 2;
    histogram[17] = 1;
    histogram[255] = 40;
    EXPECT_EQ(runCalHist(histogram), (std::vector<int32_t>{3, 255}));
    std::vector<int32_t> onlyZero(256, 0);
    onlyZero[0] = 5;
    EXPECT_EQ(runCalHist(onlyZero), (std::vector<int32_t>{0, 0}));
    std::vector<int32_t> single(256, 0);
    single[128] = 1;
    EXPECT_EQ(runCalHist(single), (std::vector<int32_t>{128, 128}));
}

TEST(Stretch, FloatImageMapsTheOccupiedRangeTo0To255WithoutClipping) {
    const std::vector<float> raw = {10.0f, 105.0f, 200.0f, 200.5f};
    // Each value maps to (v - 10) / (200 - 10) * 255. So 105 maps to 127.5, and 200.5 maps to
    // 190.5 / 190 * 255 ≈ 255.671, because nothing is clipped.
    const std::vector<float> out = runHist(raw, 4, 1, 10, 200, LaunchConfig{1024, 1});
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 127.5f);
    EXPECT_EQ(out[2], 255.0f);
    EXPECT_NEAR(out[3], 255.671f, 1e-3);
}

TEST(Stretch, ByteImageTruncatesTheStretchedBins) {
    const std::vector<unsigned char> raw = {10, 11, 105, 199, 200};
    // The bytes are truncated, not rounded. 11 maps to 1.34 and becomes 1, and 199 maps to 253.66
    // and becomes 253.
    EXPECT_EQ(runHistUc(raw, 5, 1, 10, 200, LaunchConfig{2, 3}), (std::vector<unsigned char>{0, 1, 127, 253, 255}));
}

TEST(Stretch, SingleOccupiedBinGivesNanAndInfinityOrZero) {
    const std::vector<float> raw = {128.0f, 128.3f, 128.0f};
    // With lo = hi = 128 the divisor is zero. 128 - 128 gives 0 / 0 = NaN, and 128.3 gives 0.3 / 0
    // = +infinity.
    const std::vector<float> out = runHist(raw, 3, 1, 128, 128, LaunchConfig{4, 1});
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isinf(out[1]) && out[1] > 0);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(runHistUc({128, 128}, 2, 1, 128, 128, LaunchConfig{4, 1}), (std::vector<unsigned char>{0, 0}));
}

TEST(Stretch, ExtraThreadsLeaveTheRestOfTheBufferAlone) {
    std::vector<float> raw(1024, -7.0f);
    for (int k = 0; k < 300; ++k) raw[k] = 10.0f + static_cast<float>(k % 100);
    // 20 x 15 = 300 pixels are stretched over the range 10 to 109. The -7 entries beyond them must
    // stay as they are.
    const std::vector<float> out = runHist(raw, 20, 15, 10, 109, LaunchConfig{1024, 1});
    EXPECT_EQ(out[0], 0.0f);
    for (int k = 300; k < 1024; ++k) ASSERT_EQ(out[k], -7.0f);
}

TEST(Render, AllRaysMissingGiveAllNanFloatsAndAllZeroBytes) {
    uploadColumn(Axis::Z, {1, 2, 3, 4});
    // The ray at x = y = 50 misses the 1 x 1 x 4 column. The unit column and row steps keep every
    // pixel of the 8 x 4 image beside it, so every raw value is 255.
    DrrParameters p = singleRay(50, 50, -10, 50, 50, 10);
    p.imageWidth = 8;
    p.imageHeight = 4;
    p.columnStep[0] = 1;
    p.rowStep[1] = 1;
    allocDRR(8, 4, 0);
    std::unique_ptr<float, decltype(&std::free)> f(launchDRR(LaunchConfig{16, 2}, &p), &std::free);
    freeDRR(0);
    // All raw values share bin 255, so lo = hi and the float stretch gives 0 / 0 = NaN for every
    // pixel.
    for (int k = 0; k < 32; ++k) ASSERT_TRUE(std::isnan(f.get()[k])) << k;
    allocDRR(8, 4, 1);
    std::unique_ptr<unsigned char, decltype(&std::free)> u(launchDRR_uc(LaunchConfig{16, 2}, &p), &std::free);
    freeDRR(1);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(u.get()[k], 0) << k;
}

TEST(Render, StretchesTheRayCastToTheFullRange) {
    uploadRandomVolume();
    const int width = 37, height = 23, n = width * height;
    const DrrParameters p = tiltedView(width, height);
    const RawRender raw = renderRaw(LaunchConfig{1024, 1}, p, 0, n);
    allocDRR(width, height, 0);
    std::unique_ptr<float, decltype(&std::free)> image(launchDRR(LaunchConfig{1024, 1}, &p), &std::free);
    freeDRR(0);
    // lo and hi are the truncated minimum and maximum raw values, which are the bins the stretch
    // works from.
    const int lo = static_cast<int>(*std::min_element(raw.image.begin(), raw.image.end()));
    const int hi = static_cast<int>(*std::max_element(raw.image.begin(), raw.image.end()));
    float lowest = 1e9f, highest = -1e9f;
    for (int k = 0; k < n; ++k) {
        lowest = std::min(lowest, image.get()[k]);
        highest = std::max(highest, image.get()[k]);
        ASSERT_FLOAT_EQ(image.get()[k], (raw.image[k] - lo) / static_cast<float>(hi - lo) * 255.0f);
    }
    EXPECT_GE(lowest, 0.0f);
    // The darkest raw value is less than one bin above lo, so its stretched value stays below a
    // tenth of full scale.
    EXPECT_LT(lowest, 255.0f / 10);
    EXPECT_GE(highest, 255.0f);
}

// Steps below float resolution near the ray's end once made the walk spin forever.
TEST(Render, EveryWalkEndsWhateverTheSpacing) {
    const int32_t size[3] = {64, 64, 64};
    std::vector<float> voxels(64 * 64 * 64, 100.0f);
    for (const float spacing : {1e-6f, 1e-12f, 1e-30f}) {
        const float s[3] = {spacing, spacing, spacing};
        uploadCT(voxels.data(), size, s);
        const uint64_t size64[3] = {64, 64, 64};
        const double spacing64[3] = {spacing, spacing, spacing};
        const double origin[3] = {0, 0, 0};
        const DrrParameters p =
            computeDrrParameters(0, 0, 0, 64, 64, 0, size64, spacing64, origin, DrrVariant::Uint8);
        // The render runs on its own thread so that a walk that never ends can be detected by the
        // timeout.
        auto render = std::async(std::launch::async, [&] {
            allocDRR(64, 64, 1);
            std::unique_ptr<unsigned char, decltype(&std::free)> image(launchDRR_uc(LaunchConfig{1024, 4}, &p),
                                                                       &std::free);
            freeDRR(1);
        });
        if (render.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the render of a volume of spacing " << spacing << " does not end";
            // The future from std::async blocks in its destructor until the task ends. Leaving
            // normally would hang, so the process exits at once.
            std::_Exit(1);  // the spinning thread cannot be stopped
        }
        render.get();
    }
}

// A device launches at most 65535 rows of tiles; taller images stride over them.
TEST(Render, ImagesTallerThanTheGridAreCastWhole) {
    uploadColumn(Axis::Z, {1, 2, 3, 4});
    DrrParameters p = columnRay(Axis::Z, -10, 10);
    // 65535 * 16 + 1000 = 1,049,560 rows, which is more than one launch of 65535 tile rows holds.
    const int32_t height = 65535 * 16 + 1000;  // every row sees the same ray
    p.imageHeight = static_cast<float>(height);
    for (const bool simd : {true, false}) {
        useSimdWalk(simd);
        const RawRender r = renderRaw(oneThread, p, 0, height);
        // The ray is the "forward" case at 254.65, so every row must land in bin 254.
        EXPECT_EQ(r.histogram[254], height) << (simd ? "SIMD" : "scalar");
        EXPECT_EQ(r.image[height - 1], r.image[0]) << (simd ? "SIMD" : "scalar");
    }
}

}  // namespace


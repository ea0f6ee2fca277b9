// generateDRR and generateDRR_uc on loaded series, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "box_phantom.h"
#include "capture_stdout.h"
#include "cpu_runtime.h"
#include "ct_volume.h"
#include "drr_device_testing.h"
#include "drr_generator.h"
#include "image_measures.h"
#include "synthetic_ct_series.h"
#include "temporary_folder.h"

namespace {

// Owns an image buffer returned by generateDRR or generateDRR_uc and releases it with std::free,
// the release every test here pairs with those two calls.
template <class T>
using HostImage = std::unique_ptr<T, decltype(&std::free)>;

std::unique_ptr<DrrGenerator> load(const std::string& folder) {
    std::unique_ptr<DrrGenerator> generator;
    // The generator is built inside capturedStdout, so whatever loading the series prints stays
    // out of the test output.
    capturedStdout([&] { generator = std::make_unique<DrrGenerator>(folder); });
    return generator;
}

class BoxPhantom : public ::testing::Test {
protected:
    // Runs once for the whole suite: the phantom series is written a single time, and each test
    // then loads its own generator from the same folder.
    static void SetUpTestSuite() {
        folder = new std::string(makeTemporaryFolder("box"));
        writeSyntheticCtSeries(*folder, boxPhantom());
    }
    // Held by pointer and set in SetUpTestSuite; every test reads it after that.
    static std::string* folder;
};
std::string* BoxPhantom::folder = nullptr;

TEST_F(BoxPhantom, FloatImageShowsTheBoxDarkOnAFullWhiteBackground) {
    auto generator = load(*folder);
    const int w = 128, h = 96;
    // Arguments are three rotation angles, width, height and a threshold; here no rotation and a
    // threshold of 0, so the centre ray crosses the whole box while the corners miss it.
    HostImage<float> image(generator->generateDRR(0, 0, 0, w, h, 0), &std::free);
    const float* p = image.get();
    // Rays through the whole box add 1000 x 16 mm / 400 mm = 40: raw 215, the lowest bin.
    EXPECT_LT(p[(h / 2) * w + w / 2], 10.0f);
    EXPECT_EQ(p[0], 255.0f);
    EXPECT_EQ(p[w * h - 1], 255.0f);
    // Float variant: columns run along -y (8 mm box), rows along -x (16 mm box), 0.31 mm pitch.
    const DarkExtent e = darkExtent(p, w, h, 128.0f);
    EXPECT_NEAR(e.columns, 8 / 0.3125, 2.0);
    EXPECT_NEAR(e.rows, 16 / 0.3125, 2.0);
    // Float pixels are kept on the same 0 to 255 scale as the byte image, so none may fall outside
    // it.
    for (int k = 0; k < w * h; ++k) ASSERT_TRUE(p[k] >= 0.0f && p[k] <= 255.0f) << k;
}

TEST_F(BoxPhantom, ByteImageIsTurnedAQuarterTurn) {
    auto generator = load(*folder);
    const int w = 128, h = 96;
    // Same pose and size as the float test, so any difference comes from the variant alone.
    HostImage<unsigned char> image(generator->generateDRR_uc(0, 0, 0, w, h, 0), &std::free);
    const unsigned char* p = image.get();
    EXPECT_LT(p[(h / 2) * w + w / 2], 10);
    EXPECT_EQ(p[0], 255);
    const DarkExtent e = darkExtent(p, w, h, 128.0f);
    // The extents swap against the float image: 51.2 columns for the 16 mm side and 25.6 rows for
    // the 8 mm side.
    EXPECT_NEAR(e.columns, 16 / 0.3125, 2.0);
    EXPECT_NEAR(e.rows, 8 / 0.3125, 2.0);
}

TEST_F(BoxPhantom, ThresholdAboveTheBoxLeavesNothing) {
    auto generator = load(*folder);
    // A threshold of 1000 is at or above every value in the box, so no voxel contributes: each
    // float pixel is NaN and each byte pixel 0, over all 16 x 16 = 256 pixels.
    HostImage<float> f(generator->generateDRR(0, 0, 0, 16, 16, 1000.0f), &std::free);
    HostImage<unsigned char> u(generator->generateDRR_uc(0, 0, 0, 16, 16, 1000.0f), &std::free);
    for (int k = 0; k < 256; ++k) {
        ASSERT_TRUE(std::isnan(f.get()[k])) << k;
        ASSERT_EQ(u.get()[k], 0) << k;
    }
}

TEST_F(BoxPhantom, RenderingResetsTheOriginAndIgnoresTheSeriesPosition) {
    auto generator = load(*folder);
    // The loaded series starts with a non-zero origin, so the zero origin checked after rendering
    // can only come from the render.
    EXPECT_NE(generator->ctVolume().image->GetOrigin()[0], 0.0);
    HostImage<float> first(generator->generateDRR(10, 20, 30, 40, 30, 0), &std::free);
    const auto origin = generator->ctVolume().image->GetOrigin();
    EXPECT_EQ(origin[0], 0.0);
    EXPECT_EQ(origin[1], 0.0);
    EXPECT_EQ(origin[2], 0.0);

    // A second copy of the phantom placed at the zero origin must give a byte-identical image,
    // which shows the series position has no effect.
    SyntheticCtSeries atZero = boxPhantom();
    atZero.origin = {0, 0, 0};
    const std::string other = makeTemporaryFolder("box-at-zero");
    writeSyntheticCtSeries(other, atZero);
    auto second = load(other);
    HostImage<float> again(second->generateDRR(10, 20, 30, 40, 30, 0), &std::free);
    // 40 x 30 pixels of 4 bytes each: 4800 bytes compared exactly.
    EXPECT_EQ(0, std::memcmp(first.get(), again.get(), 40 * 30 * sizeof(float)));
}

// Poses at plus and minus 90 degrees about x and y, and mixed ones, where Euler angles meet gimbal
// lock; each must still give finite floats and some dark bytes.
TEST_F(BoxPhantom, GimbalAnglesRenderFiniteImages) {
    auto generator = load(*folder);
    struct Case {
        float rx, ry, rz;
    } cases[] = {{-90, 0, 0}, {90, 0, 0}, {0, 90, 0}, {0, -90, 0}, {-90, 90, 0}, {90, 90, 90}};
    // 128 pixels of 0.31 mm: wider than the box on every side, so the image has a range.
    for (const Case& c : cases) {
        HostImage<float> f(generator->generateDRR(c.rx, c.ry, c.rz, 128, 128, 0), &std::free);
        HostImage<unsigned char> u(generator->generateDRR_uc(c.rx, c.ry, c.rz, 128, 128, 0), &std::free);
        int dark = 0;
        for (int k = 0; k < 128 * 128; ++k) {
            ASSERT_TRUE(std::isfinite(f.get()[k])) << c.rx << " " << c.ry << " " << c.rz;
            dark += u.get()[k] < 128 ? 1 : 0;
        }
        EXPECT_GT(dark, 0) << "the box is in view at " << c.rx << " " << c.ry << " " << c.rz;
    }
}

// Each pass asks for a large float image and then a tiny byte one; the device state must record
// the latest size and hold neither image pointer afterwards.
TEST_F(BoxPhantom, RequestsReturnTheirImageBufferAndRepeatsAllocateNothing) {
    auto generator = load(*folder);
    size_t afterFirst = 0;
    for (int i = 0; i < 3; ++i) {
        HostImage<float> a(generator->generateDRR(0, 0, 0, 640, 481, 0), &std::free);
        EXPECT_EQ(readDeviceState().imageSize[0], 640);
        HostImage<unsigned char> b(generator->generateDRR_uc(0, 0, 0, 3, 2, 0), &std::free);
        const DeviceStateSnapshot s = readDeviceState();
        EXPECT_EQ(s.imageSize[0], 3);
        EXPECT_EQ(s.imageSize[1], 2);
        EXPECT_EQ(s.drr, nullptr);
        EXPECT_EQ(s.drrUc, nullptr);
        // The count is taken after the first pass, so the second and third passes must reuse what
        // the first one allocated.
        if (i == 0) afterFirst = cpu_runtime::allocationCount();
    }
    EXPECT_EQ(cpu_runtime::allocationCount(), afterFirst);
    HostImage<float> one(generator->generateDRR(0, 0, 0, 1, 1, 0), &std::free);
    // With a single pixel the test accepts only NaN or infinity, never a finite grey value.
    EXPECT_TRUE(std::isnan(one.get()[0]) || std::isinf(one.get()[0]));
}

TEST_F(BoxPhantom, BadSizesAndDeviceFailuresFailTheRequestWithoutLeaks) {
    auto generator = load(*folder);
    const size_t before = cpu_runtime::liveAllocationCount();
    // Zero width, negative height and a 40000 x 40000 request (1.6e9 pixels) are all refused
    // before any rendering.
    EXPECT_THROW(generator->generateDRR(0, 0, 0, 0, 10, 0), std::invalid_argument);
    EXPECT_THROW(generator->generateDRR_uc(0, 0, 0, 10, -1, 0), std::invalid_argument);
    EXPECT_THROW(generator->generateDRR(0, 0, 0, 40000, 40000, 0), std::invalid_argument);
    // Only 1000 bytes above the current use may be allocated: a 100 x 100 float image needs 40000
    // bytes, so it fails at the image itself.
    cpu_runtime::setMemoryLimit(cpu_runtime::liveAllocationBytes() + 1000);
    EXPECT_THROW(generator->generateDRR(0, 0, 0, 100, 100, 0), DeviceError);
    EXPECT_THROW(generator->generateDRR_uc(0, 0, 0, 30, 30, 0), DeviceError);  // image fits, scratch does not
    // A limit of 0 lifts the cap again, as the successful request further down shows.
    cpu_runtime::setMemoryLimit(0);
    EXPECT_LE(cpu_runtime::liveAllocationCount(), before + 1);  // at most the 8-bit image, kept for reuse
    EXPECT_EQ(readDeviceState().drr, nullptr);
    EXPECT_EQ(readDeviceState().drrUc, nullptr);
    // After the failures the generator still renders normally, with a white corner pixel.
    HostImage<float> ok(generator->generateDRR(0, 0, 0, 100, 100, 0), &std::free);
    EXPECT_EQ(ok.get()[0], 255.0f);
}

// Float width and height cannot hold every integer above 2^24: the host copy is
// sized from the integer request (a sanitizer build sees any over-read).
TEST_F(BoxPhantom, HostCopyIsSizedFromTheIntegerRequest) {
    auto generator = load(*folder);
    // 2^24 + 1, the smallest positive integer a float cannot hold.
    const int32_t width = 16777217;  // float rounds it to 16777216
    HostImage<unsigned char> u(generator->generateDRR_uc(0, 0, 0, width, 1, 0), &std::free);
    // The last pixel is far from the box: its ray misses, like the first.
    EXPECT_EQ(u.get()[width - 1], u.get()[0]);
    // The device state keeps the exact integer width, not the rounded one.
    EXPECT_EQ(readDeviceState().imageSize[0], width);
}

// The real series shipped beside the project, when present.
TEST(RealCt, LoadsThePancreasSeriesAndRendersBothVariants) {
    // DRR_REAL_CT_FOLDER is given by the build; the test is skipped when that folder does not
    // exist.
    const std::string folder = DRR_REAL_CT_FOLDER;
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no real CT series at " << folder;
    auto generator = load(folder);
    const DeviceStateSnapshot s = readDeviceState();
    // A series of 512 x 512 x 134 voxels, spaced 1.07421875 mm in-plane and 3 mm between slices.
    EXPECT_EQ(s.sizeCT[0], 512);
    EXPECT_EQ(s.sizeCT[1], 512);
    EXPECT_EQ(s.sizeCT[2], 134);
    EXPECT_FLOAT_EQ(s.spacing[0], 1.07421875f);
    EXPECT_FLOAT_EQ(s.spacing[2], 3.0f);
    const int w = 256, h = 192;
    HostImage<float> f(generator->generateDRR(0, 0, 0, w, h, 0), &std::free);
    // The byte image uses a different pose (90 degrees about x) and a threshold of -500, so both
    // paths meet rotation and a negative threshold.
    HostImage<unsigned char> u(generator->generateDRR_uc(90, 0, 0, w, h, -500), &std::free);
    float lo = 1e9f, hi = -1e9f;
    int uLo = 255, uHi = 0;
    for (int k = 0; k < w * h; ++k) {
        ASSERT_TRUE(std::isfinite(f.get()[k]));
        lo = std::min(lo, f.get()[k]);
        hi = std::max(hi, f.get()[k]);
        uLo = std::min<int>(uLo, u.get()[k]);
        uHi = std::max<int>(uHi, u.get()[k]);
    }
    // The lowest raw value keeps its fraction above its bin.
    EXPECT_GE(lo, 0.0f);
    EXPECT_LT(lo, 1.0f);
    EXPECT_GE(hi, 255.0f);
    EXPECT_EQ(uLo, 0);
    EXPECT_EQ(uHi, 255);
}

}  // namespace

// Reading DICOM CT series into the device volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

#include "capture_stdout.h"
#include "ct_volume.h"
#include "device_order.h"
#include "drr_device_testing.h"
#include "drr_generator.h"
#include "synthetic_ct_series.h"
#include "temporary_folder.h"
#include "volume_limits.h"

namespace {

TEST(DeviceOrder, PutsXSlowestAndZFastest) {
    struct Case {
        uint64_t sx, sy, sz;
        uint64_t x, y, z;
        size_t element;
    } cases[] = {
        {2, 3, 4, 1, 2, 3, 23}, {2, 3, 4, 1, 0, 0, 12}, {2, 3, 4, 0, 0, 1, 1}, {2, 3, 4, 0, 1, 0, 4},
        {5, 3, 1, 4, 2, 0, 14},  // one slice: x * sizeY + y
        {1, 1, 6, 0, 0, 5, 5},
    };
    for (const Case& c : cases) {
        std::vector<float> image(c.sx * c.sy * c.sz);
        for (uint64_t z = 0; z < c.sz; ++z)
            for (uint64_t y = 0; y < c.sy; ++y)
                for (uint64_t x = 0; x < c.sx; ++x) image[(z * c.sy + y) * c.sx + x] = 1000.0f * x + 100.0f * y + z;
        std::vector<float> device(image.size(), -1.0f);
        reorderToDeviceOrder(image.data(), c.sx, c.sy, c.sz, device.data());
        EXPECT_EQ(device[c.element], 1000.0f * c.x + 100.0f * c.y + c.z) << c.sx << "x" << c.sy << "x" << c.sz;
    }
}

TEST(VolumeLimits, RejectsVolumesTheDeviceCannotIndexOrWalk) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint64_t size[3];
        double spacing[3];
        bool loadable;
    } cases[] = {
        {{512, 512, 300}, {0.9765625, 0.9765625, 1.25}, true},
        {{2048, 1024, 1023}, {1, 1, 1}, true},    // 2^31 - 2^21 voxels
        {{2048, 1024, 1024}, {1, 1, 1}, false},   // 2^31
        {{1u << 31, 1, 1}, {1, 1, 1}, false},
        {{1ull << 40, 1ull << 40, 1}, {1, 1, 1}, false},  // the product wraps in 64 bits
        {{4, 0, 4}, {1, 1, 1}, false},
        {{4, 4, 4}, {1, 0, 1}, false},
        {{4, 4, 4}, {-0.5, 1, 1}, false},
        {{4, 4, 4}, {1, 1, nan}, false},
        {{4, 4, 4}, {1e300, 1, 1}, false},  // infinite as float32
        {{4, 4, 4}, {1e-50, 1, 1}, false},  // zero as float32
    };
    for (const Case& c : cases) {
        if (c.loadable)
            EXPECT_NO_THROW(checkDeviceLoadable(c.size, c.spacing));
        else
            EXPECT_THROW(checkDeviceLoadable(c.size, c.spacing), std::runtime_error) << c.size[0] << " " << c.spacing[0];
    }
}

// Device order of what a synthetic series holds, as CT values.
std::vector<float> expectedDeviceVolume(const SyntheticCtSeries& s) {
    std::vector<float> out;
    for (unsigned x = 0; x < s.size[0]; ++x)
        for (unsigned y = 0; y < s.size[1]; ++y)
            for (unsigned z = 0; z < s.size[2]; ++z)
                out.push_back(static_cast<float>(s.stored(x, y, z) * s.rescaleSlope + s.rescaleIntercept));
    return out;
}

SyntheticCtSeries gradientSeries() {
    SyntheticCtSeries s;
    s.size = {4, 3, 5};
    s.spacing = {0.7, 0.8, 2.5};
    s.origin = {-10, -20, 30};
    s.rescaleSlope = 2;
    s.rescaleIntercept = -1000;
    s.stored = [](unsigned x, unsigned y, unsigned z) { return static_cast<int16_t>(x + 10 * y + 100 * z); };
    return s;
}

TEST(CtLoading, SeriesReachesTheDeviceRescaledInDeviceOrder) {
    const SyntheticCtSeries series = gradientSeries();
    const std::string folder = makeTemporaryFolder("gradient");
    writeSyntheticCtSeries(folder, series);

    std::unique_ptr<DrrGenerator> generator;
    const std::string out = capturedStdout([&] { generator = std::make_unique<DrrGenerator>(folder); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(readfile time:\d+(\.\d+)?(e-?\d+)?s\n)"))) << out;

    const DeviceStateSnapshot state = readDeviceState();
    EXPECT_EQ(state.sizeCT[0], 4);
    EXPECT_EQ(state.sizeCT[1], 3);
    EXPECT_EQ(state.sizeCT[2], 5);
    EXPECT_EQ(state.spacing[0], 0.699999988079071f);
    EXPECT_EQ(state.spacing[1], 0.8f);
    EXPECT_EQ(state.spacing[2], 2.5f);
    EXPECT_EQ(readDeviceVolume(), expectedDeviceVolume(series));
    // The generator keeps the image as read, with the series' own position.
    EXPECT_NEAR(generator->ctVolume().image->GetOrigin()[2], 30.0, 1e-6);
}

TEST(CtLoading, SingleSliceSeries) {
    SyntheticCtSeries series = gradientSeries();
    series.size = {5, 3, 1};
    const std::string folder = makeTemporaryFolder("single");
    writeSyntheticCtSeries(folder, series);
    capturedStdout([&] { DrrGenerator generator(folder); });
    EXPECT_EQ(readDeviceState().sizeCT[2], 1);
    const std::vector<float> volume = readDeviceVolume();
    // (x, y, 0) at x * sizeY + y.
    EXPECT_EQ(volume[4 * 3 + 2], static_cast<float>((4 + 20) * 2 - 1000));
    EXPECT_EQ(volume, expectedDeviceVolume(series));
}

TEST(CtLoading, FolderWithTwoSeriesLoadsOneWholeSeries) {
    SyntheticCtSeries a = gradientSeries();
    SyntheticCtSeries b = gradientSeries();
    b.size = {6, 2, 3};
    b.filePrefix = "other";
    b.stored = [](unsigned, unsigned, unsigned) { return int16_t{7}; };
    const std::string folder = makeTemporaryFolder("two-series");
    writeSyntheticCtSeries(folder, a);
    writeSyntheticCtSeries(folder, b);
    capturedStdout([&] { DrrGenerator generator(folder); });
    const std::vector<float> volume = readDeviceVolume();
    EXPECT_TRUE(volume == expectedDeviceVolume(a) || volume == expectedDeviceVolume(b))
        << "slices of both series were mixed";
}

TEST(CtLoading, FailedLoadsThrowPrintNothingAndKeepTheDeviceVolume) {
    const SyntheticCtSeries series = gradientSeries();
    const std::string good = makeTemporaryFolder("good");
    writeSyntheticCtSeries(good, series);
    capturedStdout([&] { DrrGenerator generator(good); });
    const DeviceStateSnapshot before = readDeviceState();

    const std::string empty = makeTemporaryFolder("empty");
    const std::string nested = makeTemporaryFolder("nested");
    writeSyntheticCtSeries(nested + "/inner", series);
    const std::string text = makeTemporaryFolder("text");
    std::ofstream(text + "/notes.dcm") << "not a DICOM file\n";
    std::ofstream(text + "/readme.txt") << "hello\n";

    for (const std::string& folder : {empty, nested, text, empty + "/missing", std::string(), good + "/slice_001.dcm"}) {
        std::string out;
        EXPECT_THROW(out = capturedStdout([&] { DrrGenerator generator(folder); }), std::exception) << folder;
        EXPECT_EQ(out, "") << folder;
        const DeviceStateSnapshot after = readDeviceState();
        EXPECT_EQ(after.volume, before.volume) << folder;
        EXPECT_EQ(after.texture, before.texture) << folder;
    }
    EXPECT_EQ(readDeviceVolume(), expectedDeviceVolume(series));
}

}  // namespace

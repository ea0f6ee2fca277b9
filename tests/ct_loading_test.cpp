// Reading DICOM CT series into the device volume.
#include <gtest/gtest.h>

#include <gdcmReader.h>
#include <gdcmWriter.h>

#include <filesystem>
#include <functional>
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

// Each case names a volume size, a voxel and the index where that voxel must land in device order,
// (x * sy + y) * sz + z. For example, voxel (1, 2, 3) of a 2 x 3 x 4 volume lands at (1 * 3 + 2) *
// 4 + 3 = 23, and voxel (0, 1, 0) lands at (0 + 1) * 4 = 4.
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
        // The image is in file order, with x fastest and z slowest, and each voxel holds 1000x +
        // 100y + z. A value read back therefore names the voxel it came from, as long as y stays
        // below 10 and z below 100.
        std::vector<float> image(c.sx * c.sy * c.sz);
        for (uint64_t z = 0; z < c.sz; ++z)
            for (uint64_t y = 0; y < c.sy; ++y)
                for (uint64_t x = 0; x < c.sx; ++x) image[(z * c.sy + y) * c.sx + x] = 1000.0f * x + 100.0f * y + z;
        // The -1 fill makes any index the reorder never wrote show up as a mismatch.
        std::vector<float> device(image.size(), -1.0f);
        reorderToDeviceOrder(image.data(), c.sx, c.sy, c.sz, device.data());
        EXPECT_EQ(device[c.element], 1000.0f * c.x + 100.0f * c.y + c.z) << c.sx << "x" << c.sy << "x" << c.sz;
    }
}

// Large enough for the tiled, threaded path, with sizes that are no multiple of a tile.
TEST(DeviceOrder, TiledTransposeOnAllCoresMovesEveryVoxel) {
    // The 115,500 voxels are all below 2^24, so every index k is exact as a float. The comparison
    // then catches any voxel that moves to the wrong place.
    const uint64_t sx = 70, sy = 33, sz = 50;
    std::vector<float> image(sx * sy * sz);
    for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<float>(k);
    std::vector<float> device(image.size(), -1.0f);
    reorderToDeviceOrder(image.data(), sx, sy, sz, device.data());
    for (uint64_t x = 0; x < sx; ++x)
        for (uint64_t y = 0; y < sy; ++y)
            for (uint64_t z = 0; z < sz; ++z)
                ASSERT_EQ(device[(x * sy + y) * sz + z], image[(z * sy + y) * sx + x]) << x << " " << y << " " << z;
}

// Slices handed over as a reader completes them, in uneven steps, then the rest.
TEST(DeviceOrder, WriterReordersSlicesWhileTheyAreRead) {
    const uint64_t sx = 70, sy = 33, sz = 50;
    std::vector<float> image(sx * sy * sz, 0.0f);
    std::vector<float> device(image.size(), -1.0f);
    {
        DeviceOrderWriter writer(sx, sy, sz, device.data());
        // Each slice is filled before it is reported. The reports are made after 7, 14, ..., 49
        // slices, so the last slice reaches the writer only through finish.
        for (uint64_t z = 0; z < sz; ++z) {
            for (uint64_t k = 0; k < sx * sy; ++k) image[z * sx * sy + k] = static_cast<float>(z * sx * sy + k);
            if (z % 7 == 6) writer.slicesRead(image.data(), z + 1);
        }
        // The block ends here so that the writer is destroyed before the device buffer is checked.
        writer.finish(image.data());
    }
    for (uint64_t x = 0; x < sx; ++x)
        for (uint64_t y = 0; y < sy; ++y)
            for (uint64_t z = 0; z < sz; ++z)
                ASSERT_EQ(device[(x * sy + y) * sz + z], image[(z * sy + y) * sx + x]) << x << " " << y << " " << z;
    // A read that fails leaves the writer to stop without finishing.
    DeviceOrderWriter abandoned(sx, sy, sz, device.data());
    // Only slices 0 to 19 are reported and finish is never called. The test passes if the
    // destructor returns.
    abandoned.slicesRead(image.data(), 20);
}

// checkDeviceLoadable takes sizes as 64-bit counts and spacings as doubles. Each case must either
// pass or throw std::runtime_error.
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
    // 2048 x 1024 x 1023 voxels is 2^31 - 2^21 and is accepted, while 2048 x 1024 x 1024 is
    // exactly 2^31 and is refused. Spacings must be positive and finite and must stay so once
    // narrowed to float32, which 1e300 and 1e-50 do not.
    for (const Case& c : cases) {
        if (c.loadable)
            EXPECT_NO_THROW(checkDeviceLoadable(c.size, c.spacing));
        else
            EXPECT_THROW(checkDeviceLoadable(c.size, c.spacing), std::runtime_error) << c.size[0] << " " << c.spacing[0];
    }
}

// Device order of what a synthetic series holds, as CT values.
std::vector<float> expectedDeviceVolume(const SyntheticCtSeries& s) {
    // The loops run x outermost and z innermost, which gives the device order. Each stored value
    // is rescaled to a CT value as stored * slope + intercept.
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
    // The stored values run from 0 to 4 + 20 + 400 = 424, which fits int16_t. After rescaling they
    // run from -1000 to -152, and every voxel is distinct.
    s.stored = [](unsigned x, unsigned y, unsigned z) { return static_cast<int16_t>(x + 10 * y + 100 * z); };
    return s;
}

TEST(CtLoading, SeriesReachesTheDeviceRescaledInDeviceOrder) {
    const SyntheticCtSeries series = gradientSeries();
    const std::string folder = makeTemporaryFolder("gradient");
    writeSyntheticCtSeries(folder, series);

    std::unique_ptr<DrrGenerator> generator;
    const std::string out = capturedStdout([&] { generator = std::make_unique<DrrGenerator>(folder); });
    // The constructor must print exactly one timing line, "readfile time:" followed by a decimal
    // or exponent number and "s".
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(readfile time:\d+(\.\d+)?(e-?\d+)?s\n)"))) << out;

    const DeviceStateSnapshot state = readDeviceState();
    EXPECT_EQ(state.sizeCT[0], 4);
    EXPECT_EQ(state.sizeCT[1], 3);
    EXPECT_EQ(state.sizeCT[2], 5);
    // 0.7 has no exact float, so the device holds the nearest float32, 0.699999988079071.
    EXPECT_EQ(state.spacing[0], 0.699999988079071f);
    EXPECT_EQ(state.spacing[1], 0.8f);
    EXPECT_EQ(state.spacing[2], 2.5f);
    // The flattened volume must equal the rescaled series element for element in device order.
    EXPECT_EQ(readDeviceVolume(), expectedDeviceVolume(series));
    // The generator keeps the image as read, with the series' own position.
    EXPECT_NEAR(generator->ctVolume().image->GetOrigin()[2], 30.0, 1e-6);
}

TEST(CtLoading, SingleSliceSeries) {
    SyntheticCtSeries series = gradientSeries();
    // A one-slice series has no spacing between slices to measure, and it must still load.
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
    // Series b has a different size and file prefix and a constant stored value. A volume built
    // from slices of both series would match neither expected volume.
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
    // The good volume is loaded first, so every failure below can be checked against its device
    // pointer and texture.
    capturedStdout([&] { DrrGenerator generator(good); });
    const DeviceStateSnapshot before = readDeviceState();

    const std::string empty = makeTemporaryFolder("empty");
    const std::string nested = makeTemporaryFolder("nested");
    writeSyntheticCtSeries(nested + "/inner", series);
    const std::string text = makeTemporaryFolder("text");
    std::ofstream(text + "/notes.dcm") << "not a DICOM file\n";
    std::ofstream(text + "/readme.txt") << "hello\n";

    // The paths cover a folder with no files, a series only in a subfolder, a non-DICOM file named
    // .dcm, a path that does not exist, an empty path and a path to a single slice file instead of
    // a folder.
    for (const std::string& folder : {empty, nested, text, empty + "/missing", std::string(), good + "/slice_001.dcm"}) {
        std::string out;
        EXPECT_THROW(out = capturedStdout([&] { DrrGenerator generator(folder); }), std::exception) << folder;
        EXPECT_EQ(out, "") << folder;
        const DeviceStateSnapshot after = readDeviceState();
        // A refused load must not free or replace the resident volume or its texture.
        EXPECT_EQ(after.volume, before.volume) << folder;
        EXPECT_EQ(after.texture, before.texture) << folder;
    }
    // The resident volume must still hold the good series' values, not just keep the same pointer.
    EXPECT_EQ(readDeviceVolume(), expectedDeviceVolume(series));
}

// Replaces or removes one element of a DICOM file in place.
void rewriteElement(const std::string& file, gdcm::Tag tag, const std::string* value) {
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    // ASSERT_TRUE in a void function returns at once, so a file that cannot be read is not written
    // back.
    ASSERT_TRUE(reader.Read()) << file;
    gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    if (value == nullptr) {
        ds.Remove(tag);
    } else {
        gdcm::DataElement element = ds.GetDataElement(tag);
        // The value is stored as raw bytes, so the caller supplies any padding the element needs.
        element.SetByteValue(value->data(), static_cast<uint32_t>(value->size()));
        ds.Replace(element);
    }
    gdcm::Writer writer;
    writer.SetFileName(file.c_str());
    writer.SetFile(reader.GetFile());
    ASSERT_TRUE(writer.Write()) << file;
}

SyntheticCtSeries sixSlices() {
    SyntheticCtSeries s = gradientSeries();
    // Six slices of 64 x 64 leave room to damage one middle slice, slice 3 or slice 4, with whole
    // slices on both sides.
    s.size = {64, 64, 6};
    s.spacing = {0.5, 0.5, 1.0};
    return s;
}

TEST(CtLoading, DamagedSeriesAreRefusedAndKeepTheDeviceVolume) {
    const std::string good = makeTemporaryFolder("whole");
    writeSyntheticCtSeries(good, gradientSeries());
    capturedStdout([&] { DrrGenerator generator(good); });
    const DeviceStateSnapshot before = readDeviceState();
    namespace fs = std::filesystem;

    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> damage;
        // The error text from the failed load must contain at least one of these strings.
        std::vector<std::string> causes;  // one of these is named
    } cases[] = {
        {"truncated slice",
         [](const std::string& f) {
             writeSyntheticCtSeries(f, sixSlices());
             // Cutting slice 3 to half its size leaves the header readable but the pixel data
             // short.
             fs::resize_file(f + "/slice_003.dcm", fs::file_size(f + "/slice_003.dcm") / 2);
         },
         {"cut short"}},
        {"slice without pixel data",
         [](const std::string& f) {
             writeSyntheticCtSeries(f, sixSlices());
             // Tag (7fe0,0010) is the DICOM Pixel Data element. Without it the slice may be
             // reported as holding no pixels or, if it is left out, as a gap in the spacing.
             rewriteElement(f + "/slice_003.dcm", gdcm::Tag(0x7fe0, 0x0010), nullptr);
         },
         {"holds no pixel data", "not evenly spaced"}},
        {"missing slice",
         [](const std::string& f) {
             writeSyntheticCtSeries(f, sixSlices());
             // Removing slice 4 leaves a gap of twice the spacing between slices 3 and 5.
             fs::remove(f + "/slice_004.dcm");
         },
         {"not evenly spaced"}},
        {"duplicate positions",
         [](const std::string& f) {
             writeSyntheticCtSeries(f, sixSlices());
             // The value "0\0\0" is 5 characters, and the trailing space pads it to the even
             // length DICOM values need. Writing it into all six files gives them one shared
             // position.
             const std::string position = "0\\0\\0 ";
             for (int i = 1; i <= 6; ++i)
                 rewriteElement(f + "/slice_00" + std::to_string(i) + ".dcm", gdcm::Tag(0x0020, 0x0032), &position);
         },
         {"share one position"}},
        {"mixed sizes",
         [](const std::string& f) {
             SyntheticCtSeries a = sixSlices();
             // The series UID is set explicitly so that b, which copies it, counts as the same
             // series.
             a.seriesUid = "1.2.826.0.1.3680043.9.7433.1.1";
             writeSyntheticCtSeries(f, a);
             SyntheticCtSeries b = a;
             b.size = {32, 64, 1};
             // b sits at a's origin plus 6 * 1.0, one spacing past a's last slice. Its spacing
             // therefore stays even, and only its 32 x 64 size differs.
             b.origin[2] = a.origin[2] + 6 * a.spacing[2];
             b.filePrefix = "odd";
             writeSyntheticCtSeries(f, b);
         },
         {"different sizes"}},
    };
    for (const Case& c : cases) {
        const std::string folder = makeTemporaryFolder(std::string("damaged-") + c.name);
        c.damage(folder);
        std::string out, cause;
        try {
            out = capturedStdout([&] { DrrGenerator generator(folder); });
            // Reaching this line means the constructor returned, so the damage went unnoticed.
            ADD_FAILURE() << c.name << " loaded as if whole";
        } catch (const std::exception& e) {
            cause = e.what();
        }
        bool named = false;
        // The check accepts a match with any listed cause, because a few kinds of damage can be
        // reported more than one way.
        for (const std::string& expected : c.causes) named = named || cause.find(expected) != std::string::npos;
        EXPECT_TRUE(named) << c.name << ": " << cause;
        EXPECT_EQ(readDeviceState().volume, before.volume) << c.name;
    }

    // Files that are not DICOM beside a whole series do not matter.
    const std::string stray = makeTemporaryFolder("stray");
    writeSyntheticCtSeries(stray, sixSlices());
    std::ofstream(stray + "/notes.txt") << "scanned on Tuesday\n";
    // A 300-byte file of zeros and a text file sit beside the series. The load must skip them and
    // still read all 6 slices.
    std::ofstream(stray + "/DICOMDIR.bak") << std::string(300, '\0');
    capturedStdout([&] { DrrGenerator generator(stray); });
    EXPECT_EQ(readDeviceState().sizeCT[2], 6);
}

}  // namespace


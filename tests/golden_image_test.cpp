// Renders of a fixed synthetic volume compared byte for byte with images recorded
// from an earlier build: any change to the walk, the launch or the stretch that
// moves a single bit shows here. DRR_WRITE_GOLDEN=<folder> records them afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_runtime.h"
#include "drr_device.h"
#include "drr_device_testing.h"
#include "golden_volume.h"
#include "projection_geometry.h"

namespace {

struct Pose {
    float rx, ry, rz, threshold;
};

// Axis views, gimbal angles, grazing and oblique poses, thresholds below, inside and above the body.
const Pose poses[] = {
    {0, 0, 0, 0},       {90, 0, 0, 0},          {0, 90, 0, -500},   {0, 0, 90, 0},    {-90, 90, 0, 0},
    {30, 20, 10, -500}, {-45, 60, 135, 300},    {12.5f, -77, 201, 0}, {45, 45, 0, 0},  {0, 0, 45, 5000},
};

std::string goldenPath(const std::string& folder, size_t pose, bool isFloat) {
    return folder + "/pose" + std::to_string(pose) + (isFloat ? "_float.raw" : "_uc.raw");
}

std::vector<char> render(const Pose& pose, bool isFloat) {
    const GoldenVolume& v = goldenVolume();
    const double origin[3] = {0, 0, 0};
    const DrrParameters p =
        computeDrrParameters(pose.rx, pose.ry, pose.rz, goldenWidth, goldenHeight, pose.threshold, v.sizeU64,
                             v.spacingD, origin, isFloat ? DrrVariant::Float : DrrVariant::Uint8);
    const int32_t threads = deviceMaxThreadsPerBlock();
    const LaunchConfig config{threads, (goldenWidth * goldenHeight + threads - 1) / threads};
    const int32_t flag = isFloat ? 0 : 1;
    allocDRR(goldenWidth, goldenHeight, flag);
    void* image = isFloat ? static_cast<void*>(launchDRR(config, &p)) : static_cast<void*>(launchDRR_uc(config, &p));
    freeDRR(flag);
    const size_t bytes = static_cast<size_t>(goldenWidth) * goldenHeight * (isFloat ? 4 : 1);
    std::vector<char> out(static_cast<char*>(image), static_cast<char*>(image) + bytes);
    std::free(image);
    return out;
}

// Pixel type, and whether the volume is read through the texture or by plain loads.
class GoldenImages : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(GoldenImages, EveryPoseRendersTheRecordedBytes) {
    const bool isFloat = std::get<0>(GetParam());
    if (std::get<1>(GetParam())) cpu_runtime::setTexture1DLinearMaxWidth(1);  // no volume fits a texture
    uploadGoldenVolume();
    ASSERT_EQ(readDeviceState().texture == 0, std::get<1>(GetParam()));
    const char* record = std::getenv("DRR_WRITE_GOLDEN");
    for (size_t i = 0; i < std::size(poses); ++i) {
        const std::vector<char> image = render(poses[i], isFloat);
        if (record != nullptr) {
            std::ofstream(goldenPath(record, i, isFloat), std::ios::binary).write(image.data(), image.size());
            continue;
        }
        std::ifstream in(goldenPath(DRR_GOLDEN_FOLDER, i, isFloat), std::ios::binary);
        ASSERT_TRUE(in) << goldenPath(DRR_GOLDEN_FOLDER, i, isFloat);
        const std::vector<char> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(image.size(), expected.size());
        size_t differing = 0, first = image.size();
        for (size_t b = 0; b < image.size(); ++b)
            if (image[b] != expected[b]) {
                ++differing;
                if (first == image.size()) first = b;
            }
        EXPECT_EQ(differing, 0u) << "pose " << i << ": " << differing << " bytes differ, the first at byte " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(FloatAndBytes, GoldenImages, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "Float" : "Uint8") +
                                    (std::get<1>(info.param) ? "GlobalLoads" : "Texture");
                         });

}  // namespace

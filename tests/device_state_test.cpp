// Volume upload, image buffers and runtime failures on the CPU build of the device module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cpu_runtime.h"
#include "device_fixtures.h"
#include "drr_device.h"
#include "drr_device_testing.h"
#include "projection_geometry.h"

namespace {

// Each test runs in a process of its own (ctest), so device state starts empty.
class DeviceState : public ::testing::Test {
protected:
    // A limit of 0 lifts the memory cap. It is reset here so that a test that stops early on a
    // failed assertion still clears its limit.
    void TearDown() override { cpu_runtime::setMemoryLimit(0); }
};

float centralRay(float volumeLength) {
    // Along z through the middle of a 1 x 1 x n column, source 10 before it.
    const RawRender r = renderRaw(oneThread, singleRay(0.5f, 0.5f, -10, 0.5f, 0.5f, volumeLength + 10), 0, 1);
    return r.image[0];
}

TEST_F(DeviceState, FirstUploadInstallsVolumeSizeSpacingAndTexture) {
    const DeviceStateSnapshot before = readDeviceState();
    EXPECT_EQ(before.volume, nullptr);
    EXPECT_EQ(before.texture, 0u);
    // Before any upload the module holds no volume and no texture, and its sizes are 0.
    EXPECT_EQ(before.sizeCT[0], 0);

    std::vector<float> voxels(2 * 3 * 4, 1.0f);
    const int32_t size[3] = {2, 3, 4};
    const float spacing[3] = {0.7f, 0.7f, 1.25f};
    uploadCT(voxels.data(), size, spacing);
    const DeviceStateSnapshot after = readDeviceState();
    EXPECT_NE(after.volume, nullptr);
    EXPECT_NE(after.texture, 0u);
    EXPECT_EQ(after.sizeCT[0], 2);
    EXPECT_EQ(after.sizeCT[1], 3);
    EXPECT_EQ(after.sizeCT[2], 4);
    EXPECT_EQ(after.spacing[0], 0.699999988079071f);
    EXPECT_EQ(after.spacing[1], 0.7f);
    EXPECT_EQ(after.spacing[2], 1.25f);
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), 1u);
    // 2 x 3 x 4 floats of 4 bytes make 96 bytes in one allocation. The volume is the only thing
    // resident.
    EXPECT_EQ(cpu_runtime::liveAllocationBytes(), 2u * 3 * 4 * 4);
}

TEST_F(DeviceState, SecondUploadReplacesTheFirstWhole) {
    uploadVolume({1, 1, 1, 1}, 1, 1, 4);
    // Four voxels of 1 along |D| = 24: the first two layers add nothing, which gives 255 - 2/24.
    EXPECT_NEAR(centralRay(4), 255.0f - 2.0f / 24, 1e-4);

    std::vector<float> voxels(1 * 1 * 6, 2.0f);
    const int32_t size[3] = {1, 1, 6};
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    uploadCT(voxels.data(), size, spacing);
    const DeviceStateSnapshot second = readDeviceState();
    EXPECT_EQ(second.sizeCT[2], 6);
    EXPECT_NE(second.texture, 0u);
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), 1u);
    // The live memory is 6 floats in one allocation, so the first volume was freed.
    EXPECT_EQ(cpu_runtime::liveAllocationBytes(), 6u * 4);
    // The kernels see only the new volume: four voxels of 2 behind the two skipped layers, over |D| = 26.
    EXPECT_NEAR(centralRay(6), 255.0f - 8.0f / 26, 1e-4);
}

TEST_F(DeviceState, UnwalkableVolumesAreRejectedBeforeTheDeviceChanges) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DeviceStateSnapshot before = readDeviceState();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int32_t size[3];
        float spacing[3];
    } cases[] = {
        {{1, 1, 4}, {1, 0, 1}},       {{1, 1, 4}, {-1, 1, 1}},         {{1, 1, 4}, {1, 1, nan}},
        {{1, 1, 4}, {inf, 1, 1}},     {{0, 1, 4}, {1, 1, 1}},          {{1, -2, 4}, {1, 1, 1}},
        {{2048, 1024, 1024}, {1, 1, 1}},  // 2^31 voxels
        {{65536, 65536, 1}, {1, 1, 1}},
    };
    // Only 4 voxels are passed whatever the size, because each case must be refused before any
    // voxel is read.
    const float voxels[4] = {9, 9, 9, 9};
    for (const Case& c : cases) {
        EXPECT_THROW(uploadCT(voxels, c.size, c.spacing), std::invalid_argument);
        const DeviceStateSnapshot after = readDeviceState();
        EXPECT_EQ(after.volume, before.volume);
        EXPECT_EQ(after.texture, before.texture);
        EXPECT_EQ(after.sizeCT[2], 4);
        EXPECT_EQ(after.spacing[0], 1.0f);
    }
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), 1u);
}

TEST_F(DeviceState, ReplacementThatCannotBeAllocatedKeepsThePreviousVolume) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DeviceStateSnapshot before = readDeviceState();
    const float rayBefore = centralRay(4);
    // The new volume needs 64 x 64 x 4 = 16384 bytes against a cap of 1024.
    cpu_runtime::setMemoryLimit(1024);
    std::vector<float> big(64 * 64, 1.0f);
    const int32_t size[3] = {64, 64, 1};
    const float spacing[3] = {1, 1, 1};
    try {
        uploadCT(big.data(), size, spacing);
        FAIL() << "the upload should not fit";
    } catch (const DeviceError& e) {
        // The failure must name the allocation that failed and carry the runtime's memory error
        // status.
        EXPECT_NE(std::string(e.what()).find("cudaMalloc(d_ct)"), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), cudaErrorMemoryAllocation);
    }
    cpu_runtime::setMemoryLimit(0);
    const DeviceStateSnapshot after = readDeviceState();
    EXPECT_EQ(after.volume, before.volume);
    EXPECT_EQ(after.texture, before.texture);
    EXPECT_EQ(after.sizeCT[0], 1);
    EXPECT_EQ(after.sizeCT[2], 4);
    // The same ray must give the same value as before, so the kernels still read the old voxels.
    EXPECT_EQ(centralRay(4), rayBefore);
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), 1u);
}

TEST_F(DeviceState, ImageBuffersFollowTheFlagAndAreKeptWhileTheSizeRepeats) {
    const size_t base = cpu_runtime::liveAllocationBytes();
    allocDRR(400, 300, 0);
    EXPECT_EQ(cpu_runtime::liveAllocationBytes() - base, 400u * 300 * 4);
    DeviceStateSnapshot s = readDeviceState();
    EXPECT_EQ(s.imageSize[0], 400);
    EXPECT_EQ(s.imageSize[1], 300);
    EXPECT_NE(s.drr, nullptr);
    // The float buffer has not been returned with freeDRR(0), so asking for it again is an error.
    EXPECT_THROW(allocDRR(400, 300, 0), std::logic_error);  // still lent to a request

    allocDRR(40, 30, 2);  // any non-zero flag selects bytes
    s = readDeviceState();
    // The byte buffer of 40 x 30 is 1200 bytes. It is added to the 480,000-byte float buffer,
    // which stays allocated.
    EXPECT_EQ(cpu_runtime::liveAllocationBytes() - base, 400u * 300 * 4 + 40 * 30);
    EXPECT_EQ(s.imageSize[0], 40);
    EXPECT_EQ(s.imageSize[1], 30);
    const void* floatBuffer = s.drr;
    const void* byteBuffer = s.drrUc;

    freeDRR(1);
    s = readDeviceState();
    EXPECT_EQ(s.drrUc, nullptr);
    // Returning the byte buffer clears only drrUc in the snapshot, and the float buffer is
    // untouched.
    EXPECT_EQ(s.drr, floatBuffer);

    // The same size and type again: the kept buffer, no allocation.
    const size_t made = cpu_runtime::allocationCount();
    allocDRR(40, 30, 1);
    EXPECT_EQ(readDeviceState().drrUc, byteBuffer);
    EXPECT_EQ(cpu_runtime::allocationCount(), made);
    freeDRR(1);
    freeDRR(1);  // a second return changes nothing

    // Another size replaces the kept buffer of its type only.
    allocDRR(7, 5, 1);
    // The 35-byte 7 x 5 buffer now stands where the 1200-byte one was.
    EXPECT_EQ(cpu_runtime::liveAllocationBytes() - base, 400u * 300 * 4 + 35);
    freeDRR(1);
    freeDRR(0);
    EXPECT_EQ(readDeviceState().drr, nullptr);
}

TEST_F(DeviceState, KeptImageBuffersGiveWayToAVolumeThatNeedsTheirMemory) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    allocDRR(100, 100, 0);
    freeDRR(0);
    const size_t kept = cpu_runtime::liveAllocationBytes();
    // The cap is the 16-byte volume plus the 40,000-byte kept image plus 16 bytes.
    cpu_runtime::setMemoryLimit(kept + 16);
    std::vector<float> voxels(100 * 50, 1.0f);  // 20,000 bytes: fits only without the kept image
    const int32_t size[3] = {100, 50, 1};
    const float spacing[3] = {1, 1, 1};
    uploadCT(voxels.data(), size, spacing);
    // Only the 20,000-byte new volume remains, so the kept image and the old volume were both
    // freed to make room.
    EXPECT_EQ(cpu_runtime::liveAllocationBytes(), 100u * 50 * 4);
    EXPECT_EQ(readDeviceState().sizeCT[1], 50);
}

TEST_F(DeviceState, AVolumeBeyondDeviceMemoryFailsWithItsSizesAndKeepsThePreviousVolume) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DeviceStateSnapshot before = readDeviceState();
    const float rayBefore = centralRay(4);
    // 512 x 512 floats need exactly 2^20 bytes, the whole cap. The 16-byte current volume is still
    // held during the attempt, so the new volume cannot fit.
    cpu_runtime::setMemoryLimit(1 << 20);
    std::vector<float> voxels(512 * 512, 1.0f);
    const int32_t size[3] = {512, 512, 1};
    const float spacing[3] = {1, 1, 1};
    try {
        uploadCT(voxels.data(), size, spacing);
        FAIL() << "the volume should not fit";
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("512 x 512 x 1 voxels needs 1 MiB of device memory, and 1 MiB of 1 MiB"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(readDeviceState().volume, before.volume);
    EXPECT_EQ(centralRay(4), rayBefore);
}

// Volumes above the device's 1-D texture width are read by plain loads; both paths give the same bytes.
TEST_F(DeviceState, VolumesAboveTheTextureLimitRenderTheSameBytesThroughGlobalLoads) {
    // 23 x 19 x 17 = 7429 voxels. This count sets the texture limit below.
    const std::vector<float> voxels = randomVoxels(23 * 19 * 17);
    const int32_t size[3] = {23, 19, 17};
    const float spacing[3] = {0.3f, 0.45f, 0.5f};
    const double origin[3] = {0, 0, 0};
    const uint64_t size64[3] = {23, 19, 17};
    const double spacing64[3] = {0.3f, 0.45f, 0.5f};

    auto renderAll = [&] {
        std::vector<unsigned char> bytes;
        for (float angle : {0.0f, 37.0f, 90.0f, 211.0f}) {
            for (int flag : {0, 1}) {
                const DrrParameters p = computeDrrParameters(angle, angle / 2, -angle, 33, 29, -200.0f, size64,
                                                             spacing64, origin,
                                                             flag == 0 ? DrrVariant::Float : DrrVariant::Uint8);
                allocDRR(33, 29, flag);
                void* image = flag == 0 ? static_cast<void*>(launchDRR(LaunchConfig{64, 15}, &p))
                                        : static_cast<void*>(launchDRR_uc(LaunchConfig{64, 15}, &p));
                freeDRR(flag);
                const auto* b = static_cast<unsigned char*>(image);
                bytes.insert(bytes.end(), b, b + 33 * 29 * (flag == 0 ? 4 : 1));
                std::free(image);
            }
        }
        return bytes;
    };

    // A width equal to the voxel count still fits, so this upload gets a texture.
    cpu_runtime::setTexture1DLinearMaxWidth(voxels.size());  // just fits a texture
    uploadCT(voxels.data(), size, spacing);
    ASSERT_NE(readDeviceState().texture, 0u);
    const std::vector<unsigned char> textured = renderAll();

    // One voxel over the limit, so the next upload must run with no texture.
    cpu_runtime::setTexture1DLinearMaxWidth(voxels.size() - 1);
    forgetDeviceLimits();
    uploadCT(voxels.data(), size, spacing);
    ASSERT_EQ(readDeviceState().texture, 0u);
    // Four angles and both image types are compared byte for byte between the two read paths.
    EXPECT_TRUE(renderAll() == textured);
}

TEST_F(DeviceState, RepeatedRendersOfOneSizeAllocateNothingAfterTheFirst) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DrrParameters p = singleRay(0.5f, 0.5f, -10, 0.5f, 0.5f, 10);
    size_t afterFirst = 0;
    for (int i = 0; i < 5; ++i) {
        for (int flag : {0, 1}) {
            allocDRR(1, 1, flag);
            std::free(flag == 0 ? static_cast<void*>(launchDRR(oneThread, &p))
                                : static_cast<void*>(launchDRR_uc(oneThread, &p)));
            freeDRR(flag);
        }
        // The first round allocates the images and anything the renders need. The rounds after it
        // must reuse all of that.
        if (i == 0) afterFirst = cpu_runtime::allocationCount();
    }
    EXPECT_EQ(cpu_runtime::allocationCount(), afterFirst);
}

TEST_F(DeviceState, ImageSizesOutsideTheIndexRangeAreRejected) {
    // The cases are a zero width, a zero height, a negative width and 65536 x 32768 = 2^31 pixels.
    const std::pair<int32_t, int32_t> sizes[] = {{0, 10}, {10, 0}, {-1, 10}, {65536, 32768}};
    for (const auto& s : sizes) EXPECT_THROW(allocDRR(s.first, s.second, 0), std::invalid_argument);
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), 0u);
}

TEST_F(DeviceState, FailedRenderStepsRaiseAndLeakNothing) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DrrParameters p = singleRay(0.5f, 0.5f, -10, 0.5f, 0.5f, 10);
    const size_t volumeOnly = cpu_runtime::liveAllocationCount();

    // Scratch buffers that do not fit.
    allocDRR(1, 1, 1);
    // A cap of 100 bytes above what is live leaves no room for the render's working buffers, so
    // the launch throws.
    cpu_runtime::setMemoryLimit(cpu_runtime::liveAllocationBytes() + 100);
    EXPECT_THROW(std::free(launchDRR_uc(LaunchConfig{1, 1}, &p)), DeviceError);
    cpu_runtime::setMemoryLimit(0);
    freeDRR(1);
    EXPECT_EQ(readDeviceState().drrUc, nullptr);
    EXPECT_EQ(cpu_runtime::liveAllocationCount(), volumeOnly + 1);  // the kept 8-bit image

    // A block larger than the device runs (the stretch takes the config's shape).
    allocDRR(1, 1, 0);
    try {
        // 2048 threads per block exceed the 1024 the CPU device reports, and the error must name
        // the stretch launch.
        std::free(launchDRR(LaunchConfig{2048, 1}, &p));
        FAIL() << "the launch should be refused";
    } catch (const DeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("hist launch"), std::string::npos) << e.what();
    }
    freeDRR(0);
    const size_t steady = cpu_runtime::liveAllocationCount();  // volume, two images, two scratch buffers
    // The volume, the two kept images and the two buffers left by the renders make four
    // allocations beyond the volume.
    EXPECT_EQ(steady, volumeOnly + 4);

    // An image buffer that does not fit, even when the kept ones give way.
    cpu_runtime::setMemoryLimit(cpu_runtime::liveAllocationBytes() + 100);
    // 100 x 100 floats need 40,000 bytes, more than the 100-byte headroom even after the kept
    // buffers are freed.
    EXPECT_THROW(allocDRR(100, 100, 0), DeviceError);
    EXPECT_EQ(readDeviceState().drr, nullptr);
    EXPECT_LE(cpu_runtime::liveAllocationCount(), steady);

    // The device works normally afterwards, and a failed request leaves nothing behind.
    cpu_runtime::setMemoryLimit(0);
    for (int i = 0; i < 2; ++i) {
        allocDRR(1, 1, 0);
        std::unique_ptr<float, decltype(&std::free)> image(launchDRR(oneThread, &p), &std::free);
        freeDRR(0);
        // One pixel of 254.65: a single occupied bin, so the stretch divides by zero.
        EXPECT_TRUE(std::isinf(image.get()[0]));
    }
    EXPECT_LE(cpu_runtime::liveAllocationCount(), steady);
}

TEST_F(DeviceState, RenderWithoutAnImageBufferIsAnError) {
    uploadVolume({1, 2, 3, 4}, 1, 1, 4);
    const DrrParameters p = singleRay(0.5f, 0.5f, -10, 0.5f, 0.5f, 10);
    // No allocDRR came before these calls, so both launches must throw rather than render.
    EXPECT_THROW(launchDRR(oneThread, &p), std::logic_error);
    EXPECT_THROW(launchDRR_uc(oneThread, &p), std::logic_error);
}

TEST_F(DeviceState, CpuDeviceReports1024ThreadsPerBlock) {
    // 1024 matches the largest block the launches above use and explains why a block of 2048 is
    // refused.
    EXPECT_EQ(deviceMaxThreadsPerBlock(), 1024);
    const DeviceBackend backend = deviceBackend();
    EXPECT_TRUE(backend.cpu);
    EXPECT_GE(backend.threadCount, 1);
}

}  // namespace

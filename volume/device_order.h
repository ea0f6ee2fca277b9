#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Copies a volume from image order (x fastest) into device order (x slowest, z fastest):
// voxel (x, y, z) goes to element (x * sizeY + y) * sizeZ + z. A transpose of x and z
// in cache-sized tiles, on all cores.
void reorderToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ,
                          float* deviceOrder);

// The same for the slices z0 .. z1 - 1 only, on `threads` threads.
void reorderSlicesToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, uint64_t z0,
                                uint64_t z1, float* deviceOrder, unsigned threads);

// Reorders slices into device order on a thread of its own while later slices
// are still being read, so that the reorder costs little more than the read.
class DeviceOrderWriter {
public:
    DeviceOrderWriter(uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, float* deviceOrder);
    ~DeviceOrderWriter();  // stops without finishing, as when the read fails
    DeviceOrderWriter(const DeviceOrderWriter&) = delete;
    DeviceOrderWriter& operator=(const DeviceOrderWriter&) = delete;

    // Slices 0 .. count - 1 of imageOrder are complete and will not change.
    void slicesRead(const float* imageOrder, uint64_t count);
    // Every slice is complete: reorders what is left on all cores.
    void finish(const float* imageOrder);

private:
    void run();

    const uint64_t sizeX_, sizeY_, sizeZ_;
    float* const out_;
    std::mutex mutex_;
    std::condition_variable ready_;
    const float* in_ = nullptr;
    uint64_t read_ = 0;  // slices complete
    uint64_t done_ = 0;  // slices reordered
    bool stopping_ = false;
    std::thread thread_;
};

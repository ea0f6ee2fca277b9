/*
 * Transposes a float volume from image order into device order. reorderPlanes copies one range of
 * y planes for a range of slices in tiles. reorderSlicesToDeviceOrder splits y among threads, and
 * DeviceOrderWriter runs reorderPlanes on a background thread in whole batches while slices
 * arrive. finish then reorders the rest on all cores.
 */
#include "device_order.h"

#include <algorithm>
#include <vector>

namespace {

// Tiles of this many x by this many z: reads of whole cache lines along x and
// writes of whole lines along z, both within the cache.
constexpr uint64_t tile = 32;
// The reorder thread takes slices in batches: each batch writes whole cache lines.
constexpr uint64_t batch = 16;

// Planes y0 .. y1 - 1 of the slices z0 .. z1 - 1.
void reorderPlanes(const float* in, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, uint64_t z0, uint64_t z1,
                   float* out, uint64_t y0, uint64_t y1) {
    const uint64_t slice = sizeX * sizeY;
    for (uint64_t y = y0; y < y1; ++y)
        for (uint64_t x0 = 0; x0 < sizeX; x0 += tile)
            for (uint64_t zt = z0; zt < z1; zt += tile) {
                const uint64_t x1 = std::min(sizeX, x0 + tile), zEnd = std::min(z1, zt + tile);
                for (uint64_t x = x0; x < x1; ++x) {
                    // row is the z run of output for (x, y); column walks input slice by slice,
                    // stride sizeX * sizeY.
                    float* row = out + (x * sizeY + y) * sizeZ;
                    const float* column = in + y * sizeX + x;
                    for (uint64_t z = zt; z < zEnd; ++z) row[z] = column[z * slice];
                }
            }
}

// hardware_concurrency may report 0; at least one thread is used.
unsigned coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

void reorderSlicesToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, uint64_t z0,
                                uint64_t z1, float* deviceOrder, unsigned threads) {
    const uint64_t parts = std::min<uint64_t>(sizeY, threads);
    // Below 65,536 voxels, as with 64 x 64 x 8, one thread does everything. Otherwise thread t
    // takes planes sizeY * t / parts up to sizeY * (t + 1) / parts, with this thread doing part 0,
    // so the parts cover 0 .. sizeY without overlap.
    if (parts <= 1 || sizeX * sizeY * (z1 - z0) < (uint64_t{1} << 16)) {
        reorderPlanes(imageOrder, sizeX, sizeY, sizeZ, z0, z1, deviceOrder, 0, sizeY);
        return;
    }
    std::vector<std::thread> workers;
    for (uint64_t t = 1; t < parts; ++t)
        workers.emplace_back(reorderPlanes, imageOrder, sizeX, sizeY, sizeZ, z0, z1, deviceOrder, sizeY * t / parts,
                             sizeY * (t + 1) / parts);
    reorderPlanes(imageOrder, sizeX, sizeY, sizeZ, z0, z1, deviceOrder, 0, sizeY / parts);
    for (std::thread& w : workers) w.join();
}

void reorderToDeviceOrder(const float* imageOrder, uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ,
                          float* deviceOrder) {
    reorderSlicesToDeviceOrder(imageOrder, sizeX, sizeY, sizeZ, 0, sizeZ, deviceOrder, coreCount());
}

DeviceOrderWriter::DeviceOrderWriter(uint64_t sizeX, uint64_t sizeY, uint64_t sizeZ, float* deviceOrder)
    : sizeX_(sizeX), sizeY_(sizeY), sizeZ_(sizeZ), out_(deviceOrder), thread_([this] { run(); }) {}

DeviceOrderWriter::~DeviceOrderWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void DeviceOrderWriter::slicesRead(const float* imageOrder, uint64_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_ = imageOrder;
        // Clamped to sizeZ_ and never lowered, so a smaller progress report cannot undo one
        // already given.
        read_ = std::max(read_, std::min(count, sizeZ_));
    }
    ready_.notify_one();
}

void DeviceOrderWriter::run() {
    for (;;) {
        uint64_t z0, z1;
        const float* in;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || read_ >= done_ + batch; });
            if (stopping_) return;
            z0 = done_;
            // Whole batches only. Example: done_ 0, read_ 37 gives z1 = 37 - 5 = 32.
            z1 = read_ - (read_ - done_) % batch;
            in = in_;
        }
        // Done outside the lock so slicesRead is not held up by the copy.
        reorderPlanes(in, sizeX_, sizeY_, sizeZ_, z0, z1, out_, 0, sizeY_);
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = z1;
    }
}

void DeviceOrderWriter::finish(const float* imageOrder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    // After the join done_ is read without the lock; the thread may first finish a batch already
    // under way.
    thread_.join();
    reorderSlicesToDeviceOrder(imageOrder, sizeX_, sizeY_, sizeZ_, done_, sizeZ_, out_, coreCount());
}

/*
 * Runs the CUDA runtime calls declared in cpu_runtime.h on the host. Device memory is
 * 256-byte-aligned host memory recorded in an address-to-size table, and copies, memsets and
 * texture creation check their device ranges against it. Kernel launches reach runGrid, which
 * hands block ranges to a lazily created WorkerPool whose launching thread also works. Failures
 * pass through recordError into a thread-local last error, which cudaGetLastError reads and
 * clears. Texture handles are the addresses of heap records kept in a map, and tex1Dfetch casts a
 * handle back to its record.
 */
#include "cpu_runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// These are thread-local so that each pool worker, running its own blocks, sees only the indices
// set on that thread.
thread_local uint3 threadIdx = {0, 0, 0};
thread_local uint3 blockIdx = {0, 0, 0};
thread_local dim3 blockDim;
thread_local dim3 gridDim;

// A stream only holds its creation flags; every operation completes at once, so nothing is ever
// queued on it.
struct CUstream_st {
    unsigned int flags;
};

namespace cpu_runtime {
namespace {

// Kept per thread, so cudaGetLastError reads and resets only the calling thread's error.
thread_local cudaError_t lastError = cudaSuccess;

// DRR_CPU_THREADS is used when it parses to a positive number. A value such as "0" or "abc" makes
// atoi return 0, which falls through to the hardware count, or to 1 if that count is unknown.
int defaultThreadCount() {
    if (const char* env = std::getenv("DRR_CPU_THREADS")) {
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

// Persistent workers; the launching thread takes part as worker 0.
class WorkerPool {
public:
    // Only threads - 1 std::threads are started, because the caller of run is worker 0; 8 threads
    // means 7 workers. A non-positive request becomes 1, which starts no workers.
    explicit WorkerPool(int threads) : threads_(std::max(1, threads)) {
        for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { workerLoop(); });
    }

    // stopping_ is set under the lock so that a worker between its predicate check and its wait
    // cannot miss the wake-up. join then waits for each worker to leave workerLoop.
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    int threads() const { return threads_; }

    void run(detail::BlockRange range, void* context, unsigned long long blockCount) {
        // With one thread or one block, no worker is woken and the caller runs the whole range
        // itself.
        if (threads_ == 1 || blockCount == 1) {
            range(context, 0, blockCount);
            return;
        }
        // Chunks small enough to balance uneven rays, large enough to keep the counter cold.
        const unsigned long long chunk =
            std::max<unsigned long long>(1, blockCount / (static_cast<unsigned long long>(threads_) * 8));
        {
            // For example, 1024 blocks on 8 threads give chunks of 1024 / 64 = 16 blocks, while 10
            // blocks give 0, which is raised to 1. The job fields are published under the lock
            // before the generation changes, so a woken worker sees a complete job.
            std::lock_guard<std::mutex> lock(mutex_);
            range_ = range;
            context_ = context;
            blockCount_ = blockCount;
            chunk_ = chunk;
            nextBlock_.store(0);
            // This counts pool workers only; the caller drains too but never decrements it.
            busyWorkers_ = static_cast<int>(workers_.size());
            // A changed generation is what wakes workers. Each worker remembers the last
            // generation it served, so a spurious wake cannot rerun a job.
            ++generation_;
        }
        wake_.notify_all();
        // The caller drains alongside the workers and then waits until every worker has finished,
        // so the launch context, which lives on the launcher's stack, outlives every use.
        drain();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busyWorkers_ == 0; });
    }

private:
    void drain() {
        for (;;) {
            // fetch_add hands out disjoint chunk starts. A start at or past the end stops this
            // thread, and the last chunk is cut at blockCount_: with 1020 blocks and a chunk of
            // 16, start 1008 runs blocks 1008 to 1020.
            const unsigned long long first = nextBlock_.fetch_add(chunk_);
            if (first >= blockCount_) return;
            range_(context_, first, std::min(blockCount_, first + chunk_));
        }
    }

    void workerLoop() {
        unsigned long long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                // Both seen and generation_ start at 0, so workers wait until the first run.
                seen = generation_;
            }
            drain();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The last worker to finish notifies run, which waits on done_ under the same
                // mutex.
                if (--busyWorkers_ == 0) done_.notify_one();
            }
        }
    }

    const int threads_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool stopping_ = false;
    unsigned long long generation_ = 0;
    int busyWorkers_ = 0;
    detail::BlockRange range_ = nullptr;
    void* context_ = nullptr;
    unsigned long long blockCount_ = 0;
    unsigned long long chunk_ = 1;
    // Atomic so that chunks are claimed without the mutex; the other job fields are only read
    // after the generation change.
    std::atomic<unsigned long long> nextBlock_{0};
};

std::mutex poolMutex;
std::unique_ptr<WorkerPool> pool;

WorkerPool& workerPool() {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (!pool) pool = std::make_unique<WorkerPool>(defaultThreadCount());
    return *pool;
}

// Device memory is host memory; the table lets copies and frees be checked like the device does.
std::mutex memoryMutex;
// The map is keyed by start address and ordered, so isDeviceRange can find the allocation at or
// below any address.
std::map<uintptr_t, size_t> allocations;
size_t allocatedBytes = 0;
size_t memoryLimit = 0;
// Counts every successful allocation; frees never lower it.
size_t allocationsMade = 0;

constexpr size_t defaultTexture1DLinearMaxWidth = size_t{1} << 27;
std::atomic<size_t> texture1DLinearMaxWidth{defaultTexture1DLinearMaxWidth};

// What the device offers: host memory, unless a limit stands in for a smaller device.
size_t totalMemoryLocked() {
    return memoryLimit != 0 ? memoryLimit
                            : static_cast<size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether [p, p + count) lies inside one allocation.
bool isDeviceRange(const void* p, size_t count) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    const auto address = reinterpret_cast<uintptr_t>(p);
    // upper_bound finds the first allocation starting after p, so the one before it is the only
    // candidate. For a block at 1000 of size 100, p = 1040 with count 60 passes (offset 40, 60 <=
    // 60), while count 61 fails. Subtracting instead of adding avoids overflow.
    auto it = allocations.upper_bound(address);
    if (it == allocations.begin()) return false;
    --it;
    const uintptr_t offset = address - it->first;
    return offset <= it->second && count <= it->second - offset;
}

std::mutex textureMutex;
std::map<cudaTextureObject_t, std::unique_ptr<detail::Texture>> textures;

}  // namespace

int threadCount() { return workerPool().threads(); }

void setThreadCount(int threads) {
    std::lock_guard<std::mutex> lock(poolMutex);
    // Replacing the pool destroys the old one, which joins its workers; a non-positive request
    // gets the default count.
    pool = std::make_unique<WorkerPool>(threads > 0 ? threads : defaultThreadCount());
}

void setMemoryLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    memoryLimit = bytes;
}

size_t liveAllocationCount() {
    std::lock_guard<std::mutex> lock(memoryMutex);
    return allocations.size();
}

size_t liveAllocationBytes() {
    std::lock_guard<std::mutex> lock(memoryMutex);
    return allocatedBytes;
}

size_t allocationCount() {
    std::lock_guard<std::mutex> lock(memoryMutex);
    return allocationsMade;
}

void setTexture1DLinearMaxWidth(size_t elements) {
    texture1DLinearMaxWidth.store(elements != 0 ? elements : defaultTexture1DLinearMaxWidth);
}

namespace detail {

cudaError_t recordError(cudaError_t error) {
    lastError = error;
    return error;
}

void runGrid(BlockRange range, void* context, unsigned long long blockCount) {
    workerPool().run(range, context, blockCount);
}

}  // namespace detail
}  // namespace cpu_runtime

using cpu_runtime::detail::recordError;

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    // Only device 0 exists.
    if (prop == nullptr || device != 0) return recordError(cudaErrorInvalidValue);
    std::memset(prop, 0, sizeof(*prop));
    const int threads = cpu_runtime::threadCount();
    // The name reports the pool's current thread count. strncpy with size - 1 over zeroed memory
    // keeps the name terminated.
    const std::string name = "CPU (" + std::to_string(threads) + " threads)";
    std::strncpy(prop->name, name.c_str(), sizeof(prop->name) - 1);
    {
        std::lock_guard<std::mutex> lock(cpu_runtime::memoryMutex);
        prop->totalGlobalMem = cpu_runtime::totalMemoryLocked();
    }
    // 1024 matches the block limit that cudaLaunchKernel enforces; there is one multiprocessor per
    // pool thread.
    prop->maxThreadsPerBlock = 1024;
    prop->multiProcessorCount = threads;
    prop->warpSize = 32;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    using namespace cpu_runtime;
    if (devPtr == nullptr) return recordError(cudaErrorInvalidValue);
    *devPtr = nullptr;
    // A zero-byte request succeeds with a null pointer and adds no table entry.
    if (size == 0) return cudaSuccess;
    std::lock_guard<std::mutex> lock(memoryMutex);
    // Ordered so nothing wraps: size > limit is tested first, so limit - size stays non-negative.
    // With a 1000-byte limit and 900 bytes allocated, a request of 200 fails because 900 > 800.
    if (memoryLimit != 0 && (size > memoryLimit || allocatedBytes > memoryLimit - size))
        return recordError(cudaErrorMemoryAllocation);
    // cudaFree must delete with this same alignment.
    void* p = ::operator new(size, std::align_val_t(256), std::nothrow);
    if (p == nullptr) return recordError(cudaErrorMemoryAllocation);
    allocations.emplace(reinterpret_cast<uintptr_t>(p), size);
    allocatedBytes += size;
    ++allocationsMade;
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    using namespace cpu_runtime;
    if (devPtr == nullptr) return cudaSuccess;
    std::lock_guard<std::mutex> lock(memoryMutex);
    const auto it = allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    // Only a start address that cudaMalloc returned can be freed; an interior or unknown pointer
    // is rejected.
    if (it == allocations.end()) return recordError(cudaErrorInvalidDevicePointer);
    const size_t size = it->second;
    allocatedBytes -= size;
    allocations.erase(it);
    // Handing hundreds of MB back to the system takes milliseconds per 100 MB:
    // a replaced volume goes in the background, off the CT command's path.
    constexpr size_t backgroundFree = size_t{64} << 20;
    // For example, a 300 MiB block returns at once and is deleted on a detached thread, while a 1
    // MiB block is deleted here.
    if (size >= backgroundFree) {
        std::thread([devPtr] { ::operator delete(devPtr, std::align_val_t(256)); }).detach();
        return cudaSuccess;
    }
    ::operator delete(devPtr, std::align_val_t(256));
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    using namespace cpu_runtime;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return recordError(cudaErrorInvalidValue);
    bool ok = true;
    // The device side of each copy must lie wholly inside one allocation, and host sides go
    // unchecked. HostToHost and Default skip every check.
    switch (kind) {
        case cudaMemcpyHostToDevice: ok = isDeviceRange(dst, count); break;
        case cudaMemcpyDeviceToHost: ok = isDeviceRange(src, count); break;
        case cudaMemcpyDeviceToDevice: ok = isDeviceRange(dst, count) && isDeviceRange(src, count); break;
        case cudaMemcpyHostToHost:
        case cudaMemcpyDefault: break;
        default: return recordError(cudaErrorInvalidMemcpyDirection);
    }
    if (!ok) return recordError(cudaErrorInvalidValue);
    // memmove also copies overlapping device-to-device ranges correctly.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    (void)stream;  // copies complete at once on the CPU
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    using namespace cpu_runtime;
    (void)stream;
    if (count == 0) return cudaSuccess;
    // Checked like a copy's device side; memset then writes the low byte of value.
    if (!isDeviceRange(devPtr, count)) return recordError(cudaErrorInvalidValue);
    std::memset(devPtr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    using namespace cpu_runtime;
    if (free == nullptr || total == nullptr) return recordError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(memoryMutex);
    *total = totalMemoryLocked();
    *free = *total > allocatedBytes ? *total - allocatedBytes : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetTexture1DLinearMaxWidth(size_t* maxWidthInElements, const cudaChannelFormatDesc* fmtDesc,
                                                 int device) {
    if (maxWidthInElements == nullptr || fmtDesc == nullptr || device != 0) return recordError(cudaErrorInvalidValue);
    *maxWidthInElements = cpu_runtime::texture1DLinearMaxWidth.load();
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr) return recordError(cudaErrorInvalidValue);
    *stream = new CUstream_st{flags};
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (stream == nullptr) return recordError(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc, const cudaResourceViewDesc*) {
    using namespace cpu_runtime;
    if (texObject == nullptr || resDesc == nullptr || texDesc == nullptr)
        return recordError(cudaErrorInvalidValue);
    // Only what the module asks for: one float channel over linear memory, element reads.
    const auto& linear = resDesc->res.linear;
    if (resDesc->resType != cudaResourceTypeLinear || linear.desc.f != cudaChannelFormatKindFloat ||
        linear.desc.x != 32 || linear.desc.y != 0 || linear.desc.z != 0 || linear.desc.w != 0 ||
        texDesc->readMode != cudaReadModeElementType || texDesc->normalizedCoords != 0 ||
        linear.sizeInBytes == 0 || !isDeviceRange(linear.devPtr, linear.sizeInBytes))
        return recordError(cudaErrorInvalidValue);
    // The element count is sizeInBytes / 4, truncated, so 10 bytes give 2 floats.
    auto texture = std::make_unique<detail::Texture>(
        detail::Texture{static_cast<const float*>(linear.devPtr),
                        static_cast<long long>(linear.sizeInBytes / sizeof(float))});
    // The map owns the record until cudaDestroyTextureObject. Because the handle is a live heap
    // address, it is never 0.
    const auto handle = static_cast<cudaTextureObject_t>(reinterpret_cast<uintptr_t>(texture.get()));
    std::lock_guard<std::mutex> lock(textureMutex);
    textures.emplace(handle, std::move(texture));
    *texObject = handle;
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    using namespace cpu_runtime;
    // 0 is never a handle made here, so destroying it does nothing.
    if (texObject == 0) return cudaSuccess;
    std::lock_guard<std::mutex> lock(textureMutex);
    // An unknown or already destroyed handle is rejected.
    if (textures.erase(texObject) == 0) return recordError(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    const cudaError_t error = cpu_runtime::lastError;
    cpu_runtime::lastError = cudaSuccess;
    return error;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    }
    // Reached by any value outside the enum's named codes.
    return "unrecognized error code";
}

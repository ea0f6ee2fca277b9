// CPU implementation of the CUDA runtime operations and device-side facilities
// that the device module uses, so that the module's .cu source compiles with the
// host compiler and runs on the CPU. Only what the module needs is here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// Kernels read the launch indices, which are thread_local here. GCC's
// UndefinedBehaviorSanitizer takes such an access for one through a null
// pointer (a false report that clang does not make), so kernel bodies, which
// hold no pointer of their own but the device buffers the host code checks,
// go without that one check.
#define DRR_NO_NULL_CHECK __attribute__((no_sanitize("null")))
#define __global__ DRR_NO_NULL_CHECK
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __launch_bounds__(...)

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidResourceHandle = 400,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct CUstream_st;
typedef CUstream_st* cudaStream_t;
#define cudaStreamNonBlocking 0x01

typedef unsigned long long cudaTextureObject_t;

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Set by the launcher for the kernel body that runs on the calling worker.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    int maxThreadsPerBlock;
    int multiProcessorCount;
    int warpSize;
};

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3,
};

enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
};

struct cudaChannelFormatDesc {
    int x, y, z, w;
    cudaChannelFormatKind f;
};

struct cudaResourceDesc {
    cudaResourceType resType;
    union {
        struct {
            void* devPtr;
            cudaChannelFormatDesc desc;
            size_t sizeInBytes;
        } linear;
    } res;
};

enum cudaTextureAddressMode { cudaAddressModeWrap = 0, cudaAddressModeClamp = 1 };
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };

struct cudaTextureDesc {
    cudaTextureAddressMode addressMode[3];
    cudaTextureFilterMode filterMode;
    cudaTextureReadMode readMode;
    int sRGB;
    float borderColor[4];
    int normalizedCoords;
    unsigned int maxAnisotropy;
    cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
};

struct cudaResourceViewDesc;

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaMalloc(void** devPtr, size_t size);
template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = nullptr);
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);
cudaError_t cudaDeviceGetTexture1DLinearMaxWidth(size_t* maxWidthInElements, const cudaChannelFormatDesc* fmtDesc,
                                                 int device);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texObject, const cudaResourceDesc* resDesc,
                                    const cudaTextureDesc* texDesc,
                                    const cudaResourceViewDesc* resViewDesc);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

namespace cpu_runtime {

// Test and tuning hooks of the CPU backend; the GPU build has no counterpart.
int threadCount();
void setThreadCount(int threads);         // 0 restores the default
void setMemoryLimit(size_t bytes);        // 0 means no limit besides the host's own
size_t liveAllocationCount();
size_t liveAllocationBytes();
size_t allocationCount();                 // successful cudaMalloc calls since the process started
// Elements a 1-D texture over linear memory may span; a device reports 2^27 for float.
void setTexture1DLinearMaxWidth(size_t elements);  // 0 restores the default

namespace detail {

cudaError_t recordError(cudaError_t error);
using BlockRange = void (*)(void* context, unsigned long long firstBlock, unsigned long long endBlock);
// Runs blocks [0, blockCount) on the worker pool and returns when all are done.
void runGrid(BlockRange range, void* context, unsigned long long blockCount);

template <class... Params>
struct Launch {
    void (*kernel)(Params...);
    dim3 grid;
    dim3 block;
    std::tuple<std::decay_t<Params>...> args;

    DRR_NO_NULL_CHECK static void run(void* context, unsigned long long first, unsigned long long end) {
        auto* self = static_cast<Launch*>(context);
        auto args = self->args;  // each worker calls with its own copy
        gridDim = self->grid;
        blockDim = self->block;
        const unsigned long long gx = self->grid.x, gy = self->grid.y;
        for (unsigned long long b = first; b < end; ++b) {
            blockIdx = {static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % gy),
                        static_cast<unsigned>(b / (gx * gy))};
            for (unsigned z = 0; z < self->block.z; ++z)
                for (unsigned y = 0; y < self->block.y; ++y)
                    for (unsigned x = 0; x < self->block.x; ++x) {
                        threadIdx = {x, y, z};
                        std::apply(self->kernel, args);
                    }
        }
    }
};

template <class... Params, std::size_t... I>
std::tuple<std::decay_t<Params>...> unpackArgs(void** args, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<Params>...>(*static_cast<std::decay_t<Params>*>(args[I])...);
}

}  // namespace detail
}  // namespace cpu_runtime

// Kernel launch: the arguments are turned back into the kernel's own parameter types.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             size_t sharedMem, cudaStream_t stream) {
    (void)stream;
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    if (kernel == nullptr) return cpu_runtime::detail::recordError(cudaErrorInvalidValue);
    if (threads == 0 || threads > 1024 || block.z > 64 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
        grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u || sharedMem != 0)
        return cpu_runtime::detail::recordError(cudaErrorInvalidConfiguration);
    cpu_runtime::detail::Launch<Params...> launch{
        kernel, grid, block,
        cpu_runtime::detail::unpackArgs<Params...>(args, std::index_sequence_for<Params...>{})};
    cpu_runtime::detail::runGrid(&cpu_runtime::detail::Launch<Params...>::run, &launch,
                                 1ull * grid.x * grid.y * grid.z);
    return cudaSuccess;
}

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDefault)
        return cpu_runtime::detail::recordError(cudaErrorInvalidMemcpyDirection);
    if (src == nullptr || offset > sizeof(T) || count > sizeof(T) - offset)
        return cpu_runtime::detail::recordError(cudaErrorInvalidValue);
    std::memcpy(reinterpret_cast<char*>(const_cast<T*>(&symbol)) + offset, src, count);
    return cudaSuccess;
}

template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = nullptr) {
    (void)stream;  // copies complete at once on the CPU
    return cudaMemcpyToSymbol(symbol, src, count, offset, kind);
}

template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDefault)
        return cpu_runtime::detail::recordError(cudaErrorInvalidMemcpyDirection);
    if (dst == nullptr || offset > sizeof(T) || count > sizeof(T) - offset)
        return cpu_runtime::detail::recordError(cudaErrorInvalidValue);
    std::memcpy(dst, reinterpret_cast<const char*>(&symbol) + offset, count);
    return cudaSuccess;
}

// Device-side facilities.

namespace cpu_runtime::detail {
struct Texture {
    const float* data;
    long long count;
};
}  // namespace cpu_runtime::detail

template <class T>
T tex1Dfetch(cudaTextureObject_t texObject, int index);

// Linear-memory fetches outside the buffer read 0, as on the device.
template <>
inline float tex1Dfetch<float>(cudaTextureObject_t texObject, int index) {
    const auto* texture = reinterpret_cast<const cpu_runtime::detail::Texture*>(texObject);
    if (index < 0 || index >= texture->count) return 0.0f;
    return texture->data[index];
}

// A read through the read-only data path is a plain load here.
template <class T>
inline T __ldg(const T* address) {
    return *address;
}

inline int atomicAdd(int* address, int value) {
    // Counts need no ordering with other memory, only atomicity.
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

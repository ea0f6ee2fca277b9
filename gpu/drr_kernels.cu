// The device module: shared device state, the ray-casting and histogram kernels,
// and the host functions that drive them. One source for both builds: nvcc
// compiles it for the GPU, the host compiler compiles it against cpu_runtime.h.
#ifndef __CUDACC__
#include "cpu_runtime.h"
#else
#include <cuda_runtime.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "drr_device.h"
#include "drr_device_testing.h"
#include "ray_walk.h"
#ifndef __CUDACC__
#include "ray_walk_simd.h"
#endif

// ---------------------------------------------------------------------------
// Device state

__constant__ int d_sizeCT[3];
__constant__ float ctPixelSpacing[3];
__constant__ int DRRImageSize[2];
__constant__ DrrParameters d_DRR_Parameters;

static float* d_ct = nullptr;
static cudaTextureObject_t ctTexture = 0;
static cudaStream_t ctStream = nullptr;
static float* d_drr = nullptr;
static unsigned char* d_drr_uc = nullptr;

namespace {

void check(cudaError_t status, const char* what) {
    if (status != cudaSuccess) {
        cudaGetLastError();  // a reported error must not surface again at the next call
        throw DeviceError(std::string(what) + " failed: " + cudaGetErrorString(status),
                          static_cast<int>(status));
    }
}

}  // namespace

#define CUDA_CHECK(call) check((call), #call)

// ---------------------------------------------------------------------------
// Kernels

// Float to int32 as the device converts: toward zero, saturating, NaN giving 0.
__device__ __forceinline__ int truncateToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

// Slab interval of one axis: lo and hi of the ray parameter inside 0..n*s.
__device__ __forceinline__ void slab(float S, float D, float extent, float& lo, float& hi) {
    if (D == 0.0f) {
        lo = -2.0f;
        hi = 2.0f;
        return;
    }
    // The near-plane parameter in double: it decides which voxel the walk enters.
    const float t0 = static_cast<float>((0.0 - static_cast<double>(S)) / static_cast<double>(D));
    const float t1 = (extent - S) / D;
    if (t0 < t1) {
        lo = t0;
        hi = t1;
    } else {
        lo = t1;
        hi = t0;
    }
}

__device__ __forceinline__ AxisWalk startAxis(float S, float P, float D, float s, float tEntry) {
    AxisWalk w;
    const float e = (S + tEntry * D) / s;
    const int index = truncateToInt(floorf(e));
    const float down = static_cast<float>(index);
    const float up = static_cast<float>(truncateToInt(ceilf(e)));
    if (D == 0.0f) {
        w.tNext = 2.0f;
        w.tStep = 999.0f;
    } else {
        // When e is whole both candidates are the entry plane itself.
        const float tUp = (up * s - S) / D;
        const float tDown = (down * s - S) / D;
        w.tNext = tUp > tDown ? tUp : tDown;
        w.tStep = s / fabsf(D);
    }
    w.index = static_cast<unsigned int>(index);
    w.dir = S < P ? 1 : -1;
    return w;
}

__device__ __forceinline__ float advance(AxisWalk& w) {
    const float t = w.tNext;
    w.index += static_cast<unsigned int>(w.dir);
    w.tNext = w.tNext + w.tStep;
    return t;
}

// Where the ray of pixel (c, r) enters the volume, and the walk's start there.
__device__ __forceinline__ RayWalk startRay(int c, int r, int nx, int ny, int nz) {
    const DrrParameters& p = d_DRR_Parameters;
    const float cf = static_cast<float>(c);
    const float rf = static_cast<float>(r);

    // The column term is added to the origin first, the row term second.
    const float Px = (p.detectorOrigin[0] + cf * p.columnStep[0]) + rf * p.rowStep[0];
    const float Py = (p.detectorOrigin[1] + cf * p.columnStep[1]) + rf * p.rowStep[1];
    const float Pz = (p.detectorOrigin[2] + cf * p.columnStep[2]) + rf * p.rowStep[2];
    const float Sx = p.sourcePosition[0], Sy = p.sourcePosition[1], Sz = p.sourcePosition[2];
    const float Dx = Px - Sx, Dy = Py - Sy, Dz = Pz - Sz;

    const float sx = ctPixelSpacing[0], sy = ctPixelSpacing[1], sz = ctPixelSpacing[2];
    float loX, hiX, loY, hiY, loZ, hiZ;
    slab(Sx, Dx, static_cast<float>(nx) * sx, loX, hiX);
    slab(Sy, Dy, static_cast<float>(ny) * sy, loY, hiY);
    slab(Sz, Dz, static_cast<float>(nz) * sz, loZ, hiZ);

    RayWalk w;
    float tEntry = loZ;
    if (loY > tEntry) tEntry = loY;
    if (loX > tEntry) tEntry = loX;
    w.tExit = hiZ;
    if (hiY < w.tExit) w.tExit = hiY;
    if (hiX < w.tExit) w.tExit = hiX;

    w.x = startAxis(Sx, Px, Dx, sx, tEntry);
    w.y = startAxis(Sy, Py, Dy, sy, tEntry);
    w.z = startAxis(Sz, Pz, Dz, sz, tEntry);

    w.tCurrent = w.z.tNext;
    if (w.y.tNext < w.tCurrent) w.tCurrent = w.y.tNext;
    if (w.x.tNext < w.tCurrent) w.tCurrent = w.x.tNext;

    // A ray crosses each plane of the box at most once, so no walk needs more
    // passes than the box has planes (plus a few about entry and exit). The bound
    // ends walks whose steps vanish in float rounding, as with a spacing far
    // below the ray's length.
    w.passesLeft = static_cast<unsigned int>(nx) + static_cast<unsigned int>(ny) + static_cast<unsigned int>(nz) + 6u;
    w.element = (w.x.index * static_cast<unsigned int>(ny) + w.y.index) * static_cast<unsigned int>(nz) + w.z.index;
    return w;
}

// Voxels come through the texture where one spans the volume, and through plain
// read-only loads for volumes beyond the device's 1-D texture limit. Both read
// the same buffer, so the walk and its bytes do not depend on the path.
#ifdef DRR_COUNT_VOXEL_READS
#include <atomic>
// Only in the counting build of the CPU backend (bench/drr_crossing_count).
std::atomic<unsigned long long> drrVoxelReads{0};
std::atomic<unsigned long long> drrWalksCut{0};  // walks ended by the bound on passes
#endif

__device__ __forceinline__ float fetchVoxel(cudaTextureObject_t texture, const float* voxels, unsigned int element) {
#ifdef DRR_COUNT_VOXEL_READS
    drrVoxelReads.fetch_add(1, std::memory_order_relaxed);
#endif
    if (texture != 0) return tex1Dfetch<float>(texture, static_cast<int>(element));
    return __ldg(voxels + element);
}

// The weighted sum along the ray: each pass moves to the nearest boundary
// ahead and samples the voxel it enters. The integer indices and the running
// element offset follow the float walk exactly; every float operation is the
// same, in the same order, on the CPU as on the GPU.
__device__ __forceinline__ float walkRay(RayWalk& w, int nx, int ny, int nz, float threshold,
                                         cudaTextureObject_t volume, const float* voxels) {
    const unsigned int strideX = static_cast<unsigned int>(ny) * static_cast<unsigned int>(nz);
    const unsigned int strideY = static_cast<unsigned int>(nz);
    float sum = 0.0f;
    while (w.tCurrent < w.tExit && w.passesLeft-- != 0u) {
        const float prev = w.tCurrent;
        // Ties go to z before y, and to y before x. The index moves before the
        // fetch: a pass samples the voxel it enters.
        if (w.z.tNext <= w.y.tNext && w.z.tNext <= w.x.tNext) {
            w.tCurrent = advance(w.z);
            w.element += static_cast<unsigned int>(w.z.dir);
        } else if (w.y.tNext <= w.x.tNext && w.y.tNext <= w.z.tNext) {
            w.tCurrent = advance(w.y);
            w.element += static_cast<unsigned int>(w.y.dir) * strideY;
        } else {
            w.tCurrent = advance(w.x);
            w.element += static_cast<unsigned int>(w.x.dir) * strideX;
        }
        if (w.x.index < static_cast<unsigned int>(nx) && w.y.index < static_cast<unsigned int>(ny) &&
            w.z.index < static_cast<unsigned int>(nz)) {
            const float v = fetchVoxel(volume, voxels, w.element);
            if (v > threshold) sum = sum + (w.tCurrent - prev) * v;
        }
    }
#ifdef DRR_COUNT_VOXEL_READS
    if (w.tCurrent < w.tExit) drrWalksCut.fetch_add(1, std::memory_order_relaxed);
#endif
    return sum;
}

// The inverted grey value: 255 - sum folded into 0..255 (NaN stays NaN).
__device__ __forceinline__ float rawValue(float sum) {
    float g = 255.0f - sum;
    if (g < 0.0f) g = 255.0f;
    if (g > 255.0f) g = 0.0f;
    return g;
}

__device__ __forceinline__ float castRay(int c, int r, cudaTextureObject_t volume, const float* voxels) {
    const int nx = d_sizeCT[0], ny = d_sizeCT[1], nz = d_sizeCT[2];
    RayWalk w = startRay(c, r, nx, ny, nz);
    return rawValue(walkRay(w, nx, ny, nz, d_DRR_Parameters.threshold, volume, voxels));
}

// Launched in 2-D blocks of 16 x 16 pixels: neighbouring rays of a tile read
// neighbouring voxels whatever the direction, so they share cache lines.
constexpr int tileSize = 16;
constexpr int maxGridHeight = 65535;

__global__ void __launch_bounds__(tileSize * tileSize) drrCUDA(float* image, cudaTextureObject_t volume,
                                                                 int* histogram, const float* __restrict__ voxels) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    const int width = DRRImageSize[0], height = DRRImageSize[1];
    if (c >= width) return;
    // Rows stride by the grid, which a device caps at 65535 blocks high; unsigned,
    // so that the stride past the last row cannot overflow.
    for (unsigned r = blockIdx.y * blockDim.y + threadIdx.y; r < static_cast<unsigned>(height);
         r += gridDim.y * blockDim.y) {
        const float g = castRay(c, static_cast<int>(r), volume, voxels);
        atomicAdd(&histogram[truncateToInt(g)], 1);
        image[static_cast<int>(r) * width + c] = g;
    }
}

__global__ void __launch_bounds__(tileSize * tileSize) drrCUDA_uc(unsigned char* image, cudaTextureObject_t volume,
                                                                    int* histogram,
                                                                    const float* __restrict__ voxels) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    const int width = DRRImageSize[0], height = DRRImageSize[1];
    if (c >= width) return;
    // Rows stride by the grid, which a device caps at 65535 blocks high; unsigned,
    // so that the stride past the last row cannot overflow.
    for (unsigned r = blockIdx.y * blockDim.y + threadIdx.y; r < static_cast<unsigned>(height);
         r += gridDim.y * blockDim.y) {
        const int bin = truncateToInt(castRay(c, static_cast<int>(r), volume, voxels));
        atomicAdd(&histogram[bin], 1);
        image[static_cast<int>(r) * width + c] = static_cast<unsigned char>(bin);
    }
}

#ifndef __CUDACC__
// The CPU backend's ray cast: one launch thread per tile of 16 x 16 pixels (the
// kernels' own tiles), whose rays the SIMD walk takes several at once. Start,
// sum and grey value of each ray are the kernels'; the histogram is counted per
// tile and added once per occupied bin.
template <class Pixel>
__global__ void drrTilesCpu(Pixel* image, cudaTextureObject_t, int* histogram, const float* voxels) {
    const int width = DRRImageSize[0], height = DRRImageSize[1];
    const int nx = d_sizeCT[0], ny = d_sizeCT[1], nz = d_sizeCT[2];
    const int c0 = static_cast<int>(blockIdx.x) * tileSize;
    const int c1 = c0 < width - tileSize ? c0 + tileSize : width;
    RayWalk rays[tileSize * tileSize];
    float sums[tileSize * tileSize];
    for (int64_t row = static_cast<int64_t>(blockIdx.y) * tileSize; row < height;
         row += static_cast<int64_t>(gridDim.y) * tileSize) {
        const int r0 = static_cast<int>(row);
        const int r1 = r0 < height - tileSize ? r0 + tileSize : height;
        int count = 0;
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) rays[count++] = startRay(c, r, nx, ny, nz);
        walkRaysSimd(rays, count, VolumeView{voxels, nx, ny, nz}, d_DRR_Parameters.threshold, sums);
        int bins[256] = {};
        count = 0;
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                const float g = rawValue(sums[count++]);
                const int bin = truncateToInt(g);
                ++bins[bin];
                if constexpr (sizeof(Pixel) == 4)
                    image[r * width + c] = g;
                else
                    image[r * width + c] = static_cast<unsigned char>(bin);
            }
        for (int b = 0; b < 256; ++b)
            if (bins[b] != 0) atomicAdd(&histogram[b], bins[b]);
    }
}
#endif

__global__ void cal_hist(int* histogram, int* minmax) {
    minmax[0] = 0;
    minmax[1] = 0;
    for (int b = 0; b < 256; ++b) {
        if (histogram[b] != 0) {
            minmax[0] = b;
            break;
        }
    }
    for (int b = 255; b >= 0; --b) {
        if (histogram[b] != 0) {
            minmax[1] = b;
            break;
        }
    }
}

__device__ __forceinline__ float stretch(float v, const int* minmax) {
    const int lo = minmax[0];
    const int hi = minmax[1];
    return ((v - static_cast<float>(lo)) / static_cast<float>(hi - lo)) * 255.0f;
}

__global__ void __launch_bounds__(1024) hist(float* image, int* minmax) {
    const int k = blockDim.x * blockIdx.x + threadIdx.x;
    if (k >= DRRImageSize[0] * DRRImageSize[1]) return;
    image[k] = stretch(image[k], minmax);
}

__global__ void __launch_bounds__(1024) hist_uc(unsigned char* image, int* minmax) {
    const int k = blockDim.x * blockIdx.x + threadIdx.x;
    if (k >= DRRImageSize[0] * DRRImageSize[1]) return;
    image[k] = static_cast<unsigned char>(truncateToInt(stretch(static_cast<float>(image[k]), minmax)) & 0xFF);
}

// ---------------------------------------------------------------------------
// Host side

namespace {

// An image buffer is either lent to the current request (d_drr, d_drr_uc) or
// kept for the next request, so that a run of renders of one size allocates once.
struct ImageBuffer {
    void* ptr = nullptr;
    size_t bytes = 0;
    bool lent = false;
};
ImageBuffer drrBuffer;    // backs d_drr
ImageBuffer drrUcBuffer;  // backs d_drr_uc

// Scratch of every render, allocated by the first and kept for the process.
int* d_hist = nullptr;
int* d_minmax = nullptr;

// Host mirror of DRRImageSize: the integer size of the request being rendered.
int32_t imageSize[2] = {0, 0};

void releaseKept(ImageBuffer& buffer) {
    check(cudaFree(buffer.ptr), "cudaFree(kept image buffer)");
    buffer = ImageBuffer{};
}

// Returns whether anything was released.
bool releaseKeptImages() {
    bool released = false;
    for (ImageBuffer* b : {&drrBuffer, &drrUcBuffer}) {
        if (b->ptr == nullptr || b->lent) continue;
        releaseKept(*b);
        released = true;
    }
    return released;
}

// cudaMalloc that first gives back kept image buffers when the device is full.
void* allocateDevice(size_t bytes, const char* what) {
    void* p = nullptr;
    cudaError_t status = cudaMalloc(&p, bytes);
    if (status == cudaErrorMemoryAllocation) {
        cudaGetLastError();
        if (releaseKeptImages()) status = cudaMalloc(&p, bytes);
    }
    check(status, what);
    return p;
}

// A device buffer that is released when a call leaves early.
template <class T>
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t count, const char* what)
        : ptr_(static_cast<T*>(allocateDevice(count * sizeof(T), what))) {}
    ~DeviceBuffer() {
        if (ptr_ != nullptr) cudaFree(ptr_);  // only reached on an error path
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    T* get() const { return ptr_; }
    T* release() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    void free(const char* what) { check(cudaFree(release()), what); }

private:
    T* ptr_ = nullptr;
};

template <class... Params, class... Args>
void launchKernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, Args... args) {
    void* argv[] = {static_cast<void*>(&args)...};
#ifdef __CUDACC__
    check(cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, argv, 0, nullptr), name);
#else
    check(cudaLaunchKernel(kernel, grid, block, argv, 0, nullptr), name);
#endif
}

int32_t pixelCount(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > INT32_MAX)
        throw std::invalid_argument("DRR size " + std::to_string(width) + " x " + std::to_string(height) +
                                    " is not a positive image of fewer than 2^31 pixels");
    return width * height;
}

// Stream-ordered, so that setting the size never waits for the device.
void setImageSize(int32_t width, int32_t height) {
    if (imageSize[0] == width && imageSize[1] == height) return;
    const int32_t size[2] = {width, height};
    CUDA_CHECK(cudaMemcpyToSymbolAsync(DRRImageSize, size, sizeof(size), 0, cudaMemcpyHostToDevice, nullptr));
    imageSize[0] = width;
    imageSize[1] = height;
}

void ensureScratch() {
    if (d_hist == nullptr) d_hist = static_cast<int*>(allocateDevice(256 * sizeof(int), "cudaMalloc(d_hist)"));
    if (d_minmax == nullptr) d_minmax = static_cast<int*>(allocateDevice(2 * sizeof(int), "cudaMalloc(d_minmax)"));
}

template <class Pixel>
void lendImage(Pixel*& lent, ImageBuffer& buffer, int32_t width, int32_t height, const char* what) {
    if (buffer.lent) throw std::logic_error(std::string("allocDRR: ") + what + " is still in use");
    const size_t bytes = static_cast<size_t>(pixelCount(width, height)) * sizeof(Pixel);
    if (buffer.ptr != nullptr && buffer.bytes != bytes) releaseKept(buffer);
    if (buffer.ptr == nullptr) {
        buffer.ptr = allocateDevice(bytes, what);
        buffer.bytes = bytes;
    }
    setImageSize(width, height);
    buffer.lent = true;
    lent = static_cast<Pixel*>(buffer.ptr);
}

template <class Pixel>
void returnImage(Pixel*& lent, ImageBuffer& buffer) {
    lent = nullptr;  // a later freeDRR cannot return it twice
    buffer.lent = false;
}

// In 64 bits: an image may be up to 2^31 - 1 pixels on a side.
dim3 tileGrid(int32_t width, int32_t height) {
    const int64_t rows = (static_cast<int64_t>(height) + tileSize - 1) / tileSize;
    return dim3(static_cast<unsigned>((static_cast<int64_t>(width) + tileSize - 1) / tileSize),
                static_cast<unsigned>(rows < maxGridHeight ? rows : maxGridHeight));
}

const dim3 tileBlock(tileSize, tileSize);

// The CPU build walks rays with its SIMD form unless tests ask for the scalar
// one; the counting build (bench/) counts in the scalar walk.
#ifdef DRR_COUNT_VOXEL_READS
bool simdWalk = false;
#else
bool simdWalk = true;
#endif

// The ray cast of a whole image in its tiles: the kernel as written on the GPU,
// its SIMD form (or, for tests, the kernel itself) on the CPU.
template <class Pixel>
void launchRayCast(const char* name, void (*rayCast)(Pixel*, cudaTextureObject_t, int*, const float*), int32_t width,
                   int32_t height, Pixel* image, int* histogram) {
    const float* voxels = d_ct;
#ifndef __CUDACC__
    if (simdWalk) {
        launchKernel(name, drrTilesCpu<Pixel>, tileGrid(width, height), dim3(1), image, ctTexture, histogram, voxels);
        return;
    }
#endif
    launchKernel(name, rayCast, tileGrid(width, height), tileBlock, image, ctTexture, histogram, voxels);
}

struct HostDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Everything of launchDRR and launchDRR_uc but the pixel type. Nothing here waits
// for the device but the final copy.
template <class Pixel>
Pixel* render(LaunchConfig config, const DrrParameters* parameters, Pixel* image, const ImageBuffer& buffer,
              void (*rayCast)(Pixel*, cudaTextureObject_t, int*, const float*), void (*normalise)(Pixel*, int*)) {
    if (parameters == nullptr) throw std::invalid_argument("no DRR parameter block");
    if (image == nullptr) throw std::logic_error("render without an image buffer: allocDRR must come first");
    if (config.threadsPerBlock <= 0 || config.blockCount <= 0)
        throw std::invalid_argument("launch of " + std::to_string(config.blockCount) + " blocks of " +
                                    std::to_string(config.threadsPerBlock) + " threads");
    // Sized from the integer request, which float width and height cannot always hold.
    const size_t bytes = static_cast<size_t>(pixelCount(imageSize[0], imageSize[1])) * sizeof(Pixel);
    if (bytes > buffer.bytes)
        throw std::logic_error("the image buffer is smaller than the image size of the last allocDRR");
    const dim3 grid(static_cast<unsigned>(config.blockCount));
    const dim3 block(static_cast<unsigned>(config.threadsPerBlock));

    ensureScratch();
    CUDA_CHECK(cudaMemcpyToSymbolAsync(d_DRR_Parameters, parameters, sizeof(DrrParameters), 0,
                                       cudaMemcpyHostToDevice, nullptr));
    CUDA_CHECK(cudaMemsetAsync(d_hist, 0, 256 * sizeof(int), nullptr));
    launchRayCast("drrCUDA launch", rayCast, imageSize[0], imageSize[1], image, d_hist);
    launchKernel("cal_hist launch", cal_hist, dim3(1), dim3(1), d_hist, d_minmax);
    launchKernel("hist launch", normalise, grid, block, image, d_minmax);

    std::unique_ptr<Pixel, HostDeleter> result(static_cast<Pixel*>(std::malloc(bytes)));
    if (!result) throw std::bad_alloc();
    // The blocking copy also reports any fault of the kernels before it.
    CUDA_CHECK(cudaMemcpy(result.get(), image, bytes, cudaMemcpyDeviceToHost));
    return result.release();
}

// The widest 1-D texture over linear memory the device offers, in floats; 0 until queried.
size_t textureLimitElements = 0;

size_t textureLimit() {
    if (textureLimitElements == 0) {
        const cudaChannelFormatDesc desc{32, 0, 0, 0, cudaChannelFormatKindFloat};
        size_t elements = 0;
        CUDA_CHECK(cudaDeviceGetTexture1DLinearMaxWidth(&elements, &desc, 0));
        textureLimitElements = elements;
    }
    return textureLimitElements;
}

std::string mebibytes(size_t bytes) {
    return std::to_string((bytes + (size_t{1} << 19)) >> 20) + " MiB";
}

}  // namespace

void uploadCT(const float* voxels, const int32_t size[3], const float spacing[3]) {
    if (voxels == nullptr) throw std::invalid_argument("uploadCT needs voxels, a size and a spacing");
    uploadCTFilled(size, spacing, [voxels](float* out, size_t count) {
        std::memcpy(out, voxels, count * sizeof(float));
    });
}

void uploadCTFilled(const int32_t size[3], const float spacing[3],
                    const std::function<void(float* voxels, size_t count)>& fill) {
    if (size == nullptr || spacing == nullptr || !fill)
        throw std::invalid_argument("uploadCT needs voxels, a size and a spacing");
    int64_t count = 1;
    for (int a = 0; a < 3; ++a) {
        if (size[a] <= 0) throw std::invalid_argument("volume size must be positive on every axis");
        // A walk with zero, negative or NaN steps need not end.
        if (!(spacing[a] > 0.0f) || !(spacing[a] <= std::numeric_limits<float>::max()))
            throw std::invalid_argument("voxel spacing must be a positive finite number on every axis");
        count *= size[a];
        if (count > INT32_MAX)
            throw std::invalid_argument("volume of 2^31 voxels or more: its indices do not fit the kernels");
    }
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    const bool throughTexture = static_cast<size_t>(count) <= textureLimit();

    // The new volume is built aside; the current one stays whole until the new one is complete.
    std::unique_ptr<DeviceBuffer<float>> volume;
    try {
        volume = std::make_unique<DeviceBuffer<float>>(static_cast<size_t>(count), "cudaMalloc(d_ct)");
    } catch (const DeviceError& e) {
        if (e.status() != cudaErrorMemoryAllocation) throw;
        size_t freeBytes = 0, totalBytes = 0;
        const bool known = cudaMemGetInfo(&freeBytes, &totalBytes) == cudaSuccess;
        if (!known) cudaGetLastError();
        throw DeviceError(std::string(e.what()) + ": the volume of " + std::to_string(size[0]) + " x " +
                              std::to_string(size[1]) + " x " + std::to_string(size[2]) + " voxels needs " +
                              mebibytes(bytes) + " of device memory" +
                              (known ? ", and " + mebibytes(freeBytes) + " of " + mebibytes(totalBytes) + " are free"
                                     : std::string()),
                          e.status());
    }
    cudaTextureObject_t texture = 0;
    try {
#ifdef __CUDACC__
        {
            // The one host copy the device needs; freed before the texture is made.
            std::unique_ptr<float[]> staging(new float[static_cast<size_t>(count)]);
            fill(staging.get(), static_cast<size_t>(count));
            CUDA_CHECK(cudaStreamCreateWithFlags(&ctStream, cudaStreamNonBlocking));
            CUDA_CHECK(cudaMemcpyAsync(volume->get(), staging.get(), bytes, cudaMemcpyHostToDevice, ctStream));
            // Renders run on the default stream, which is not ordered with ctStream.
            CUDA_CHECK(cudaStreamSynchronize(ctStream));
            CUDA_CHECK(cudaStreamDestroy(ctStream));
            ctStream = nullptr;
        }
#else
        // Device memory is host memory here: the volume is written in place, no copy.
        fill(volume->get(), static_cast<size_t>(count));
#endif

        if (throughTexture) {
            cudaResourceDesc resDesc;
            std::memset(&resDesc, 0, sizeof(resDesc));
            resDesc.resType = cudaResourceTypeLinear;
            resDesc.res.linear.devPtr = volume->get();
            resDesc.res.linear.desc.x = 32;
            resDesc.res.linear.desc.f = cudaChannelFormatKindFloat;
            resDesc.res.linear.sizeInBytes = bytes;
            cudaTextureDesc texDesc;
            std::memset(&texDesc, 0, sizeof(texDesc));
            texDesc.readMode = cudaReadModeElementType;
            CUDA_CHECK(cudaCreateTextureObject(&texture, &resDesc, &texDesc, nullptr));
        }
    } catch (...) {
        if (ctStream != nullptr) {
            cudaStreamDestroy(ctStream);
            ctStream = nullptr;
        }
        throw;
    }

    // Size and spacing change together or not at all.
    float oldSpacing[3];
    try {
        CUDA_CHECK(cudaMemcpyFromSymbol(oldSpacing, ctPixelSpacing, sizeof(oldSpacing), 0, cudaMemcpyDeviceToHost));
        CUDA_CHECK(cudaMemcpyToSymbol(ctPixelSpacing, spacing, 3 * sizeof(float), 0, cudaMemcpyHostToDevice));
        try {
            CUDA_CHECK(cudaMemcpyToSymbol(d_sizeCT, size, 3 * sizeof(int32_t), 0, cudaMemcpyHostToDevice));
        } catch (...) {
            cudaMemcpyToSymbol(ctPixelSpacing, oldSpacing, sizeof(oldSpacing), 0, cudaMemcpyHostToDevice);
            throw;
        }
    } catch (...) {
        if (texture != 0) cudaDestroyTextureObject(texture);
        throw;
    }

    // The new volume is complete and described: retire the old one.
    const cudaTextureObject_t oldTexture = ctTexture;
    float* oldVolume = d_ct;
    ctTexture = texture;
    d_ct = volume->release();
    if (oldTexture != 0) CUDA_CHECK(cudaDestroyTextureObject(oldTexture));
    CUDA_CHECK(cudaFree(oldVolume));
}

void allocDRR(int32_t width, int32_t height, int32_t flag) {
    if (flag == 0)
        lendImage(d_drr, drrBuffer, width, height, "cudaMalloc(d_drr)");
    else
        lendImage(d_drr_uc, drrUcBuffer, width, height, "cudaMalloc(d_drr_uc)");
}

void freeDRR(int32_t flag) {
    if (flag == 0)
        returnImage(d_drr, drrBuffer);
    else
        returnImage(d_drr_uc, drrUcBuffer);
}

float* launchDRR(LaunchConfig config, const DrrParameters* parameters) {
    return render<float>(config, parameters, d_drr, drrBuffer, drrCUDA, hist);
}

unsigned char* launchDRR_uc(LaunchConfig config, const DrrParameters* parameters) {
    return render<unsigned char>(config, parameters, d_drr_uc, drrUcBuffer, drrCUDA_uc, hist_uc);
}

int32_t deviceMaxThreadsPerBlock() {
    // Queried once: the properties call costs milliseconds on some drivers.
    static const int32_t threads = [] {
        cudaDeviceProp prop;
        CUDA_CHECK(cudaGetDeviceProperties(&prop, 0));
        if (prop.maxThreadsPerBlock <= 0) throw DeviceError("device reports no threads per block", 0);
        return static_cast<int32_t>(prop.maxThreadsPerBlock);
    }();
    return threads;
}

DeviceBackend deviceBackend() {
#ifdef __CUDACC__
    return DeviceBackend{false, 0};
#else
    return DeviceBackend{true, cpu_runtime::threadCount()};
#endif
}

// ---------------------------------------------------------------------------
// Single kernels and state readback, for tests and diagnostics

RawRender renderRaw(LaunchConfig config, const DrrParameters& parameters, int32_t flag, int32_t elementCount) {
    const int32_t width = static_cast<int32_t>(parameters.imageWidth);
    const int32_t height = static_cast<int32_t>(parameters.imageHeight);
    if (elementCount < pixelCount(width, height)) throw std::invalid_argument("buffer smaller than the image");
    setImageSize(width, height);
    CUDA_CHECK(cudaMemcpyToSymbol(d_DRR_Parameters, &parameters, sizeof(parameters), 0, cudaMemcpyHostToDevice));
    RawRender out;
    out.histogram.assign(256, 0);
    DeviceBuffer<int> histogram(256, "cudaMalloc(histogram)");
    CUDA_CHECK(cudaMemcpy(histogram.get(), out.histogram.data(), 1024, cudaMemcpyHostToDevice));
    (void)config;  // the ray cast always runs in tiles of 16 x 16
    if (flag == 0) {
        // Filled with a marker so that writes beyond the image show.
        out.image.assign(static_cast<size_t>(elementCount), -12345.0f);
        DeviceBuffer<float> image(out.image.size(), "cudaMalloc(image)");
        CUDA_CHECK(cudaMemcpy(image.get(), out.image.data(), out.image.size() * 4, cudaMemcpyHostToDevice));
        launchRayCast("drrCUDA launch", drrCUDA, width, height, image.get(), histogram.get());
        CUDA_CHECK(cudaMemcpy(out.image.data(), image.get(), out.image.size() * 4, cudaMemcpyDeviceToHost));
        image.free("cudaFree(image)");
    } else {
        out.imageUc.assign(static_cast<size_t>(elementCount), 0xAB);
        DeviceBuffer<unsigned char> image(out.imageUc.size(), "cudaMalloc(image)");
        CUDA_CHECK(cudaMemcpy(image.get(), out.imageUc.data(), out.imageUc.size(), cudaMemcpyHostToDevice));
        launchRayCast("drrCUDA_uc launch", drrCUDA_uc, width, height, image.get(), histogram.get());
        CUDA_CHECK(cudaMemcpy(out.imageUc.data(), image.get(), out.imageUc.size(), cudaMemcpyDeviceToHost));
        image.free("cudaFree(image)");
    }
    CUDA_CHECK(cudaMemcpy(out.histogram.data(), histogram.get(), 1024, cudaMemcpyDeviceToHost));
    histogram.free("cudaFree(histogram)");
    return out;
}

std::vector<int32_t> runCalHist(const std::vector<int32_t>& counts) {
    if (counts.size() != 256) throw std::invalid_argument("a histogram has 256 bins");
    DeviceBuffer<int> histogram(256, "cudaMalloc(histogram)");
    DeviceBuffer<int> minmax(2, "cudaMalloc(minmax)");
    CUDA_CHECK(cudaMemcpy(histogram.get(), counts.data(), 1024, cudaMemcpyHostToDevice));
    launchKernel("cal_hist launch", cal_hist, dim3(1), dim3(1), histogram.get(), minmax.get());
    std::vector<int32_t> result(2);
    CUDA_CHECK(cudaMemcpy(result.data(), minmax.get(), 8, cudaMemcpyDeviceToHost));
    histogram.free("cudaFree(histogram)");
    minmax.free("cudaFree(minmax)");
    return result;
}

namespace {

template <class Pixel>
std::vector<Pixel> runStretch(void (*kernel)(Pixel*, int*), const std::vector<Pixel>& pixels, int32_t width,
                              int32_t height, int32_t lo, int32_t hi, LaunchConfig config) {
    if (pixels.size() < static_cast<size_t>(pixelCount(width, height)))
        throw std::invalid_argument("image smaller than width x height");
    setImageSize(width, height);
    const int32_t bounds[2] = {lo, hi};
    DeviceBuffer<Pixel> image(pixels.size(), "cudaMalloc(image)");
    DeviceBuffer<int> minmax(2, "cudaMalloc(minmax)");
    CUDA_CHECK(cudaMemcpy(image.get(), pixels.data(), pixels.size() * sizeof(Pixel), cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy(minmax.get(), bounds, sizeof(bounds), cudaMemcpyHostToDevice));
    launchKernel("hist launch", kernel, dim3(static_cast<unsigned>(config.blockCount)),
                 dim3(static_cast<unsigned>(config.threadsPerBlock)), image.get(), minmax.get());
    std::vector<Pixel> result(pixels.size());
    CUDA_CHECK(cudaMemcpy(result.data(), image.get(), result.size() * sizeof(Pixel), cudaMemcpyDeviceToHost));
    image.free("cudaFree(image)");
    minmax.free("cudaFree(minmax)");
    return result;
}

}  // namespace

std::vector<float> runHist(const std::vector<float>& image, int32_t width, int32_t height, int32_t lo, int32_t hi,
                           LaunchConfig config) {
    return runStretch<float>(hist, image, width, height, lo, hi, config);
}

std::vector<unsigned char> runHistUc(const std::vector<unsigned char>& image, int32_t width, int32_t height,
                                     int32_t lo, int32_t hi, LaunchConfig config) {
    return runStretch<unsigned char>(hist_uc, image, width, height, lo, hi, config);
}

void forgetDeviceLimits() { textureLimitElements = 0; }

void useSimdWalk(bool simd) { simdWalk = simd; }

DeviceStateSnapshot readDeviceState() {
    DeviceStateSnapshot s;
    CUDA_CHECK(cudaMemcpyFromSymbol(s.sizeCT, d_sizeCT, sizeof(s.sizeCT), 0, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpyFromSymbol(s.spacing, ctPixelSpacing, sizeof(s.spacing), 0, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpyFromSymbol(s.imageSize, DRRImageSize, sizeof(s.imageSize), 0, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpyFromSymbol(&s.parameters, d_DRR_Parameters, sizeof(s.parameters), 0, cudaMemcpyDeviceToHost));
    s.volume = d_ct;
    s.texture = ctTexture;
    s.drr = d_drr;
    s.drrUc = d_drr_uc;
    return s;
}

std::vector<float> readDeviceVolume() {
    int32_t size[3];
    CUDA_CHECK(cudaMemcpyFromSymbol(size, d_sizeCT, sizeof(size), 0, cudaMemcpyDeviceToHost));
    std::vector<float> voxels(d_ct == nullptr ? 0 : static_cast<size_t>(size[0]) * size[1] * size[2]);
    CUDA_CHECK(cudaMemcpy(voxels.data(), d_ct, voxels.size() * sizeof(float), cudaMemcpyDeviceToHost));
    return voxels;
}

// Time per 512 x 512 DRR through a 512 x 512 x 300 volume on the CPU build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "drr_device.h"
#include "projection_geometry.h"

namespace {

const int32_t volumeSize[3] = {512, 512, 300};
const float volumeSpacing[3] = {0.9765625f, 0.9765625f, 1.25f};

// A water cylinder with a bone rod, in device order; uploaded once for all runs.
void uploadPhantomOnce() {
    static bool uploaded = false;
    if (uploaded) return;
    const int nx = volumeSize[0], ny = volumeSize[1], nz = volumeSize[2];
    std::vector<float> voxels(static_cast<size_t>(nx) * ny * nz);
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y) {
            const double dx = x - nx / 2.0, dy = y - ny / 2.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            const float value = r < 40 ? 1000.0f : (r < 200 ? 0.0f : -1000.0f);
            float* column = &voxels[(static_cast<size_t>(x) * ny + y) * nz];
            for (int z = 0; z < nz; ++z) column[z] = value;
        }
    uploadCT(voxels.data(), volumeSize, volumeSpacing);
    uploaded = true;
}

template <class Pixel>
void renderDrr(benchmark::State& state, float rx, float ry, float rz) {
    uploadPhantomOnce();
    const int width = 512, height = 512;
    const uint64_t size[3] = {512, 512, 300};
    const double spacing[3] = {volumeSpacing[0], volumeSpacing[1], volumeSpacing[2]};
    const double origin[3] = {0, 0, 0};
    const bool isFloat = sizeof(Pixel) == 4;
    const DrrParameters p = computeDrrParameters(rx, ry, rz, width, height, -500.0f, size, spacing, origin,
                                                 isFloat ? DrrVariant::Float : DrrVariant::Uint8);
    const int32_t threads = deviceMaxThreadsPerBlock();
    const LaunchConfig config{threads, (width * height + threads - 1) / threads};
    const int32_t flag = isFloat ? 0 : 1;
    for (auto _ : state) {
        allocDRR(width, height, flag);
        void* image = isFloat ? static_cast<void*>(launchDRR(config, &p)) : static_cast<void*>(launchDRR_uc(config, &p));
        freeDRR(flag);
        benchmark::DoNotOptimize(image);
        std::free(image);
    }
    state.SetItemsProcessed(state.iterations() * width * height);
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * width * height,
                                                  benchmark::Counter::kIsRate);
    state.counters["threads"] = deviceBackend().threadCount;
}

void floatFront(benchmark::State& s) { renderDrr<float>(s, 0, 0, 0); }
void floatOblique(benchmark::State& s) { renderDrr<float>(s, 30, 20, 10); }
void byteFront(benchmark::State& s) { renderDrr<unsigned char>(s, 0, 0, 0); }
void byteOblique(benchmark::State& s) { renderDrr<unsigned char>(s, 30, 20, 10); }

BENCHMARK(floatFront)->Name("DRR512/float/angles(0,0,0)")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floatOblique)->Name("DRR512/float/angles(30,20,10)")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(byteFront)->Name("DRR512/uint8/angles(0,0,0)")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(byteOblique)->Name("DRR512/uint8/angles(30,20,10)")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

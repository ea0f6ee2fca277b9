// Time per 512 x 512 DRR through the 512 x 512 x 300 phantom on the CPU build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench_phantom.h"
#include "drr_device.h"
#include "projection_geometry.h"

namespace {

template <class Pixel>
void renderDrr(benchmark::State& state, float rx, float ry, float rz) {
    bench::uploadPhantomOnce();
    const int width = 512, height = 512;
    const double origin[3] = {0, 0, 0};
    const bool isFloat = sizeof(Pixel) == 4;
    const DrrParameters p = computeDrrParameters(rx, ry, rz, width, height, -500.0f, bench::volumeSize64, bench::volumeSpacing64, origin,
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

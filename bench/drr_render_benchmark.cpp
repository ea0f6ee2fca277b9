// Time per 512 x 512 DRR on the CPU build, by direction and pixel type: the
// benchmark phantom (512 x 512 x 300) by default, or the DICOM series in the
// folder DRR_BENCH_CT names.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "bench_phantom.h"
#include "drr_device.h"
#include "drr_generator.h"
#include "projection_geometry.h"
#include "ray_walk_simd.h"

namespace {

struct Direction {
    const char* name;
    float rx, ry, rz;
};

// Central rays along x, y, z, a diagonal and an oblique pose.
const Direction directions[] = {
    {"rays along x (0,90,0)", 0, 90, 0},    {"rays along y (90,0,0)", 90, 0, 0}, {"rays along z (0,0,0)", 0, 0, 0},
    {"diagonal (45,45,0)", 45, 45, 0},      {"oblique (30,20,10)", 30, 20, 10},
};

// The volume all cases render; a real series goes through the server's own loader.
DrrGenerator* loadVolume() {
    static std::unique_ptr<DrrGenerator> generator;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        if (const char* folder = std::getenv("DRR_BENCH_CT")) {
            generator = std::make_unique<DrrGenerator>(folder);
        } else {
            bench::uploadPhantomOnce();
        }
    }
    return generator.get();
}

template <class Pixel>
void renderDrr(benchmark::State& state, const Direction& d) {
    DrrGenerator* generator = loadVolume();
    const int width = 512, height = 512;
    const bool isFloat = sizeof(Pixel) == 4;
    for (auto _ : state) {
        void* image = nullptr;
        if (generator != nullptr) {
            image = isFloat ? static_cast<void*>(generator->generateDRR(d.rx, d.ry, d.rz, width, height, 0))
                            : static_cast<void*>(generator->generateDRR_uc(d.rx, d.ry, d.rz, width, height, 0));
        } else {
            // The phantom has no series of its own: the device module directly.
            const double origin[3] = {0, 0, 0};
            const DrrParameters p =
                computeDrrParameters(d.rx, d.ry, d.rz, width, height, -500.0f, bench::volumeSize64,
                                     bench::volumeSpacing64, origin, isFloat ? DrrVariant::Float : DrrVariant::Uint8);
            const int32_t threads = deviceMaxThreadsPerBlock();
            const LaunchConfig config{threads, (width * height + threads - 1) / threads};
            const int32_t flag = isFloat ? 0 : 1;
            allocDRR(width, height, flag);
            image = isFloat ? static_cast<void*>(launchDRR(config, &p)) : static_cast<void*>(launchDRR_uc(config, &p));
            freeDRR(flag);
        }
        benchmark::DoNotOptimize(image);
        std::free(image);
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * width * height,
                                                  benchmark::Counter::kIsRate);
    state.counters["threads"] = deviceBackend().threadCount;
}

}  // namespace

int main(int argc, char** argv) {
    for (const Direction& d : directions) {
        benchmark::RegisterBenchmark((std::string("DRR512/float/") + d.name).c_str(),
                                     [&d](benchmark::State& s) { renderDrr<float>(s, d); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("DRR512/uint8/") + d.name).c_str(),
                                     [&d](benchmark::State& s) { renderDrr<unsigned char>(s, d); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("simd", simdTargetName());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

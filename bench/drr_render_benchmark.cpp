// Time per 512 x 512 DRR on the CPU build, by direction and pixel type: the
// benchmark phantom (512 x 512 x 300) by default, or the DICOM series in the
// folder DRR_BENCH_CT names.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "bench_phantom.h"
#include "bench_views.h"
#include "drr_device.h"
#include "drr_generator.h"
#include "ray_walk_simd.h"

namespace {

// The volume all cases render; a real series goes through the server's own loader.
DrrGenerator* loadVolume() {
    // Both statics are set on the first call only. generator stays null when the phantom is used,
    // and renderDrr takes that null to mean rendering through the device module directly.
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
void renderDrr(benchmark::State& state, const bench::View& d) {
    DrrGenerator* generator = loadVolume();
    const int width = 512, height = 512;
    // The template parameter only chooses the pixel type: a 4-byte pixel selects the float render,
    // and any other size selects the uint8 render.
    const bool isFloat = sizeof(Pixel) == 4;
    for (auto _ : state) {
        void* image = nullptr;
        if (generator != nullptr) {
            image = isFloat ? static_cast<void*>(generator->generateDRR(d.rx, d.ry, d.rz, width, height, 0))
                            : static_cast<void*>(generator->generateDRR_uc(d.rx, d.ry, d.rz, width, height, 0));
        } else {
            image = bench::renderParameters(bench::phantomParameters(d.rx, d.ry, d.rz, width, height, isFloat), width,
                                            height, isFloat);
        }
        benchmark::DoNotOptimize(image);
        // Each iteration frees its own image, so memory does not grow across iterations and the
        // free is timed along with the render.
        std::free(image);
    }
    // kIsRate divides the total by elapsed time. For example, 100 iterations of 512 x 512 make
    // 26,214,400 rays; over 2 s that reports 13,107,200 rays/s.
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * width * height,
                                                  benchmark::Counter::kIsRate);
    state.counters["threads"] = deviceBackend().threadCount;
}

}  // namespace

int main(int argc, char** argv) {
    // Each view gets two cases, float and uint8. The lambdas capture d by reference, which refers
    // into the namespace-level views array.
    for (const bench::View& d : bench::views) {
        benchmark::RegisterBenchmark((std::string("DRR512/float/") + d.name).c_str(),
                                     [&d](benchmark::State& s) { renderDrr<float>(s, d); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("DRR512/uint8/") + d.name).c_str(),
                                     [&d](benchmark::State& s) { renderDrr<unsigned char>(s, d); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Initialize parses the benchmark flags from argc and argv after all cases are registered. The
    // SIMD target name is added to the printed context.
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("simd", simdTargetName());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

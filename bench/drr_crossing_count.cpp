// Voxel reads (boundary crossings inside the volume) per 512 x 512 DRR of the
// benchmark phantom, counted by a build of the CPU backend that tallies every
// read. The basis of the GPU estimate in the README.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_phantom.h"
#include "bench_views.h"
#include "drr_device.h"

extern std::atomic<unsigned long long> drrVoxelReads;
extern std::atomic<unsigned long long> drrWalksCut;

int main() {
    bench::uploadPhantomOnce();
    const int width = 512, height = 512;
    std::printf("| view | central ray (x, y, z) | voxel reads per image | per ray |\n|---|---|---|---|\n");
    for (const bench::View& pose : bench::views) {
        const DrrParameters p = bench::phantomParameters(pose.rx, pose.ry, pose.rz, width, height, true);
        double d[3];
        for (int a = 0; a < 3; ++a) {
            const double centre = p.detectorOrigin[a] + p.columnStep[a] * (width - 1) / 2.0 +
                                  p.rowStep[a] * (height - 1) / 2.0;
            d[a] = centre - p.sourcePosition[a];
        }
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        drrVoxelReads = 0;
        std::free(bench::renderParameters(p, width, height, true));
        const unsigned long long reads = drrVoxelReads.load();
        if (drrWalksCut.load() != 0)
            std::fprintf(stderr, "%llu walks of %s ended at the bound on passes\n", drrWalksCut.load(), pose.name);
        std::printf("| %s | (%.2f, %.2f, %.2f) | %.1f million | %.0f |\n", pose.name, d[0] / length, d[1] / length,
                    d[2] / length, reads / 1e6, static_cast<double>(reads) / (width * height));
    }
    return 0;
}

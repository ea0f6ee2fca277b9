// The CPU backend's form of the walk: several rays at once, one per SIMD lane
// (Google Highway, chosen at run time: AVX-512, AVX2, SSE4 or scalar). Each
// lane does the float operations of walkRay in drr_kernels.cu, in the same
// order, so every sum equals the scalar walk's bit for bit. Not in the GPU build.
#pragma once

#include "ray_walk.h"

// Walks rays[0 .. count) to their ends and writes each ray's weighted sum.
void walkRaysSimd(RayWalk* rays, int count, const VolumeView& volume, float threshold, float* sums);

// The instruction set the dispatch chose, for the console and the benchmarks.
const char* simdTargetName();

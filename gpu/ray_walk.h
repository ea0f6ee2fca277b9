// The state of one ray's walk through the volume, plain data shared by the
// kernels and by the CPU backend's SIMD walk (ray_walk_simd.h).
#pragma once

// One axis. Kept in scalars (no arrays indexed at run time) so that the device
// keeps it in registers rather than in local memory. The index wraps as an
// unsigned number, so one unsigned compare tells whether it lies in 0..n-1.
struct AxisWalk {
    unsigned int index;  // voxel index
    int dir;             // +1 or -1
    float tNext;         // ray parameter of the next boundary
    float tStep;         // from one boundary to the next
};

struct RayWalk {
    AxisWalk x, y, z;
    float tCurrent;
    float tExit;
    unsigned int passesLeft;  // the bound on passes
    unsigned int element;     // (x * ny + y) * nz + z, modulo 2^32
};

// The volume as the walks read it: device order, x slowest, z fastest.
struct VolumeView {
    const float* voxels;
    int nx, ny, nz;
};

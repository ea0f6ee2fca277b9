// One source, compiled by Highway for every x86 target; the processor picks one.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ray_walk_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <climits>

#include "ray_walk_simd.h"

HWY_BEFORE_NAMESPACE();
namespace drr_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The walk state of every lane, for (re)filling lanes between steps.
struct Lanes {
    static constexpr size_t max = HWY_MAX_BYTES / sizeof(float);
    HWY_ALIGN float xNext[max], yNext[max], zNext[max], xStep[max], yStep[max], zStep[max];
    HWY_ALIGN float tCurrent[max], tExit[max], sum[max];
    HWY_ALIGN int32_t xIndex[max], yIndex[max], zIndex[max], xDir[max], yDir[max], zDir[max];
    HWY_ALIGN int32_t xMove[max], yMove[max], zMove[max], passes[max], element[max];
    int ray[max];  // which ray a lane walks, -1 for none

    void load(int lane, const RayWalk& w, int index, unsigned int strideX, unsigned int strideY) {
        xNext[lane] = w.x.tNext, yNext[lane] = w.y.tNext, zNext[lane] = w.z.tNext;
        xStep[lane] = w.x.tStep, yStep[lane] = w.y.tStep, zStep[lane] = w.z.tStep;
        tCurrent[lane] = w.tCurrent, tExit[lane] = w.tExit, sum[lane] = 0.0f;
        // Signed views of the wrapping unsigned values: 0 <= i < n is the same test.
        xIndex[lane] = static_cast<int32_t>(w.x.index);
        yIndex[lane] = static_cast<int32_t>(w.y.index);
        zIndex[lane] = static_cast<int32_t>(w.z.index);
        xDir[lane] = w.x.dir, yDir[lane] = w.y.dir, zDir[lane] = w.z.dir;
        xMove[lane] = static_cast<int32_t>(static_cast<unsigned int>(w.x.dir) * strideX);
        yMove[lane] = static_cast<int32_t>(static_cast<unsigned int>(w.y.dir) * strideY);
        zMove[lane] = w.z.dir;
        passes[lane] = static_cast<int32_t>(std::min<unsigned int>(w.passesLeft, INT_MAX));
        element[lane] = static_cast<int32_t>(w.element);
        ray[lane] = index;
    }

    void clear(int lane) {
        tCurrent[lane] = 1.0f, tExit[lane] = 0.0f, passes[lane] = 0, sum[lane] = 0.0f;
        xNext[lane] = yNext[lane] = zNext[lane] = xStep[lane] = yStep[lane] = zStep[lane] = 0.0f;
        xIndex[lane] = yIndex[lane] = zIndex[lane] = -1, element[lane] = 0;
        xDir[lane] = yDir[lane] = zDir[lane] = xMove[lane] = yMove[lane] = zMove[lane] = 0;
        ray[lane] = -1;
    }
};

// A lane whose ray has ended takes the next ray, so that lanes do not idle
// while the longest ray of a group walks on. Each ray's own operations are
// unchanged, so its sum is too.
void WalkRays(RayWalk* rays, int count, const VolumeView& volume, float threshold, float* sums) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    using VF = hn::Vec<decltype(df)>;
    using VI = hn::Vec<decltype(di)>;
    const int lanes = static_cast<int>(hn::Lanes(df));

    const unsigned int strideX = static_cast<unsigned int>(volume.ny) * static_cast<unsigned int>(volume.nz);
    const unsigned int strideY = static_cast<unsigned int>(volume.nz);
    const VI nx = hn::Set(di, volume.nx), ny = hn::Set(di, volume.ny), nz = hn::Set(di, volume.nz);
    const VI minusOne = hn::Set(di, -1), zero = hn::Zero(di), one = hn::Set(di, 1);
    const VF thresholdV = hn::Set(df, threshold);

    Lanes l;
    int next = 0;
    for (int lane = 0; lane < lanes; ++lane) {
        if (next < count) {
            l.load(lane, rays[next], next, strideX, strideY);
            ++next;
        } else {
            l.clear(lane);
        }
    }
    for (;;) {
        VF xN = hn::Load(df, l.xNext), yN = hn::Load(df, l.yNext), zN = hn::Load(df, l.zNext);
        const VF xS = hn::Load(df, l.xStep), yS = hn::Load(df, l.yStep), zS = hn::Load(df, l.zStep);
        VF t = hn::Load(df, l.tCurrent), sum = hn::Load(df, l.sum);
        const VF tEnd = hn::Load(df, l.tExit);
        VI xi = hn::Load(di, l.xIndex), yi = hn::Load(di, l.yIndex), zi = hn::Load(di, l.zIndex);
        const VI xd = hn::Load(di, l.xDir), yd = hn::Load(di, l.yDir), zd = hn::Load(di, l.zDir);
        const VI xm = hn::Load(di, l.xMove), ym = hn::Load(di, l.yMove), zm = hn::Load(di, l.zMove);
        VI left = hn::Load(di, l.passes), offset = hn::Load(di, l.element);

        // The loop condition of walkRay: before its end and with passes left.
        auto active = hn::And(hn::Lt(t, tEnd), hn::RebindMask(df, hn::Gt(left, zero)));
        while (hn::AllTrue(df, active) || (next >= count && !hn::AllFalse(df, active))) {
            const VF prev = t;
            // Ties go to z before y, and to y before x, as in the scalar walk.
            const auto pickZ = hn::And(active, hn::And(hn::Le(zN, yN), hn::Le(zN, xN)));
            const auto pickY = hn::And(hn::AndNot(pickZ, active), hn::And(hn::Le(yN, xN), hn::Le(yN, zN)));
            const auto pickX = hn::AndNot(hn::Or(pickZ, pickY), active);
            t = hn::IfThenElse(pickZ, zN, hn::IfThenElse(pickY, yN, hn::IfThenElse(pickX, xN, t)));
            zN = hn::IfThenElse(pickZ, hn::Add(zN, zS), zN);
            yN = hn::IfThenElse(pickY, hn::Add(yN, yS), yN);
            xN = hn::IfThenElse(pickX, hn::Add(xN, xS), xN);
            const auto moveZ = hn::RebindMask(di, pickZ), moveY = hn::RebindMask(di, pickY),
                       moveX = hn::RebindMask(di, pickX);
            zi = hn::Add(zi, hn::IfThenElseZero(moveZ, zd));
            yi = hn::Add(yi, hn::IfThenElseZero(moveY, yd));
            xi = hn::Add(xi, hn::IfThenElseZero(moveX, xd));
            offset = hn::Add(offset, hn::Add(hn::IfThenElseZero(moveZ, zm),
                                             hn::Add(hn::IfThenElseZero(moveY, ym), hn::IfThenElseZero(moveX, xm))));

            const auto insideI = hn::And(hn::RebindMask(di, active),
                                         hn::And(hn::And(hn::Gt(xi, minusOne), hn::Lt(xi, nx)),
                                                 hn::And(hn::And(hn::Gt(yi, minusOne), hn::Lt(yi, ny)),
                                                         hn::And(hn::Gt(zi, minusOne), hn::Lt(zi, nz)))));
            // Lanes outside the volume read its first voxel and add nothing.
            const VF v = hn::GatherIndex(df, volume.voxels, hn::IfThenElseZero(insideI, offset));
            const auto adds = hn::And(hn::RebindMask(df, insideI), hn::Gt(v, thresholdV));
            // Two roundings, as the kernels' a + (b - c) * v without contraction.
            sum = hn::IfThenElse(adds, hn::Add(sum, hn::Mul(hn::Sub(t, prev), v)), sum);

            left = hn::Sub(left, hn::IfThenElseZero(hn::RebindMask(di, active), one));
            active = hn::And(active, hn::And(hn::Lt(t, tEnd), hn::RebindMask(df, hn::Gt(left, zero))));
        }
        // Some lane has ended (or all have): hand out its sum and refill it.
        hn::Store(xN, df, l.xNext), hn::Store(yN, df, l.yNext), hn::Store(zN, df, l.zNext);
        hn::Store(t, df, l.tCurrent), hn::Store(sum, df, l.sum);
        hn::Store(xi, di, l.xIndex), hn::Store(yi, di, l.yIndex), hn::Store(zi, di, l.zIndex);
        hn::Store(left, di, l.passes), hn::Store(offset, di, l.element);
        HWY_ALIGN int32_t running[Lanes::max];
        hn::Store(hn::VecFromMask(di, hn::RebindMask(di, active)), di, running);
        bool any = false;
        for (int lane = 0; lane < lanes; ++lane) {
            if (running[lane] != 0) {
                any = true;
                continue;
            }
            if (l.ray[lane] >= 0) sums[l.ray[lane]] = l.sum[lane];
            if (next < count) {
                l.load(lane, rays[next], next, strideX, strideY);
                ++next;
                any = true;
            } else {
                l.clear(lane);
            }
        }
        if (!any) return;
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace drr_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace drr_simd {
HWY_EXPORT(WalkRays);
HWY_EXPORT(TargetName);
}  // namespace drr_simd

void walkRaysSimd(RayWalk* rays, int count, const VolumeView& volume, float threshold, float* sums) {
    HWY_DYNAMIC_DISPATCH(drr_simd::WalkRays)(rays, count, volume, threshold, sums);
}

const char* simdTargetName() { return HWY_DYNAMIC_DISPATCH(drr_simd::TargetName)(); }
#endif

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

void WalkRays(RayWalk* rays, int count, const VolumeView& volume, float threshold, float* sums) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    using VF = hn::Vec<decltype(df)>;
    using VI = hn::Vec<decltype(di)>;
    constexpr size_t maxLanes = HWY_MAX_BYTES / sizeof(float);
    const int lanes = static_cast<int>(hn::Lanes(df));

    const unsigned int strideX = static_cast<unsigned int>(volume.ny) * static_cast<unsigned int>(volume.nz);
    const unsigned int strideY = static_cast<unsigned int>(volume.nz);
    const VI nx = hn::Set(di, volume.nx), ny = hn::Set(di, volume.ny), nz = hn::Set(di, volume.nz);
    const VI minusOne = hn::Set(di, -1), zero = hn::Zero(di), one = hn::Set(di, 1);
    const VF thresholdV = hn::Set(df, threshold);

    for (int base = 0; base < count; base += lanes) {
        // Rays into lanes; lanes past the last ray start finished.
        HWY_ALIGN float xNext[maxLanes], yNext[maxLanes], zNext[maxLanes];
        HWY_ALIGN float xStep[maxLanes], yStep[maxLanes], zStep[maxLanes];
        HWY_ALIGN float tCurrent[maxLanes], tExit[maxLanes];
        HWY_ALIGN int32_t xIndex[maxLanes], yIndex[maxLanes], zIndex[maxLanes];
        HWY_ALIGN int32_t xMove[maxLanes], yMove[maxLanes], zMove[maxLanes];
        HWY_ALIGN int32_t xDir[maxLanes], yDir[maxLanes], zDir[maxLanes];
        HWY_ALIGN int32_t passes[maxLanes], element[maxLanes];
        for (int lane = 0; lane < lanes; ++lane) {
            if (base + lane < count) {
                const RayWalk& w = rays[base + lane];
                xNext[lane] = w.x.tNext, yNext[lane] = w.y.tNext, zNext[lane] = w.z.tNext;
                xStep[lane] = w.x.tStep, yStep[lane] = w.y.tStep, zStep[lane] = w.z.tStep;
                tCurrent[lane] = w.tCurrent, tExit[lane] = w.tExit;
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
            } else {
                xNext[lane] = yNext[lane] = zNext[lane] = xStep[lane] = yStep[lane] = zStep[lane] = 0.0f;
                tCurrent[lane] = 1.0f, tExit[lane] = 0.0f;
                xIndex[lane] = yIndex[lane] = zIndex[lane] = -1;
                xDir[lane] = yDir[lane] = zDir[lane] = xMove[lane] = yMove[lane] = zMove[lane] = 0;
                passes[lane] = 0, element[lane] = 0;
            }
        }
        VF xN = hn::Load(df, xNext), yN = hn::Load(df, yNext), zN = hn::Load(df, zNext);
        const VF xS = hn::Load(df, xStep), yS = hn::Load(df, yStep), zS = hn::Load(df, zStep);
        VF t = hn::Load(df, tCurrent);
        const VF tEnd = hn::Load(df, tExit);
        VI xi = hn::Load(di, xIndex), yi = hn::Load(di, yIndex), zi = hn::Load(di, zIndex);
        const VI xd = hn::Load(di, xDir), yd = hn::Load(di, yDir), zd = hn::Load(di, zDir);
        const VI xm = hn::Load(di, xMove), ym = hn::Load(di, yMove), zm = hn::Load(di, zMove);
        VI left = hn::Load(di, passes), offset = hn::Load(di, element);
        VF sum = hn::Zero(df);

        // The loop condition of walkRay: before its end and with passes left.
        auto active = hn::And(hn::Lt(t, tEnd), hn::RebindMask(df, hn::Gt(left, zero)));
        while (!hn::AllFalse(df, active)) {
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
        HWY_ALIGN float out[maxLanes];
        hn::Store(sum, df, out);
        for (int lane = 0; lane < lanes && base + lane < count; ++lane) sums[base + lane] = out[lane];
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

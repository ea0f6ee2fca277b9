/*
 * Builds the parameter block of one render from three angles, the image size and the volume's
 * extent. The volume centre comes from size, spacing and origin. The rotation R = Rz Rx Ry is
 * composed in double. The fixed beam is carried into the volume's frame by R's transpose and
 * offset by the centre: the source lies on the beam's -z axis, and the detector plane passes
 * through the centre. The variant only chooses how detector rows and columns lie in the beam
 * frame; values are rounded to float32 only when stored.
 */
#include "projection_geometry.h"

#include <cmath>

namespace {

// Distance from the volume centre to the source along the beam axis, in the units of the spacing.
constexpr double sourceDistance = 400.0;
constexpr double detectorPitch = 0.3125;

struct Vec3 {
    double x, y, z;
};

struct Mat3 {
    double m[3][3];

    Mat3 operator*(const Mat3& o) const {
        // Zero-initialised so the triple loop can accumulate into each entry.
        Mat3 r{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) r.m[i][j] += m[i][k] * o.m[k][j];
        return r;
    }
    // The transpose times v: the inverse rotation.
    Vec3 transposeTimes(const Vec3& v) const {
        return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
                m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
    }
};

Mat3 rotationX(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return Mat3{{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}
Mat3 rotationY(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return Mat3{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
Mat3 rotationZ(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

void store(float out[3], const Vec3& v) {
    out[0] = static_cast<float>(v.x);
    out[1] = static_cast<float>(v.y);
    out[2] = static_cast<float>(v.z);
}

}  // namespace

// Closed form of the beam set-up, not a chain of Euler transforms: recovering Euler
// angles from composed matrices breaks down (NaN) at gimbal angles such as rx = -90.
DrrParameters computeDrrParameters(float rx, float ry, float rz, int32_t width, int32_t height, float threshold,
                                   const uint64_t size[3], const double spacing[3], const double origin[3],
                                   DrrVariant variant) {
    // atan(1) * 4 is pi, so f converts degrees to radians; e.g. rx = 90 gives pi/2.
    const double f = std::atan(1.0) * 4.0 / 180.0;
    // E.g. 512 voxels at spacing 0.5 with origin 0 put the centre at 128 on that axis.
    const Vec3 c{static_cast<double>(size[0]) * spacing[0] * 0.5 + origin[0],
                 static_cast<double>(size[1]) * spacing[1] * 0.5 + origin[1],
                 static_cast<double>(size[2]) * spacing[2] * 0.5 + origin[2]};
    const Mat3 R = rotationZ(static_cast<double>(rz) * f) * rotationX(static_cast<double>(rx) * f) *
                   rotationY(static_cast<double>(ry) * f);

    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    // Half the span between the outer pixel centres; e.g. width 512 gives 511 * 0.3125 / 2 =
    // 79.84375.
    const double halfW = (W - 1.0) * detectorPitch * 0.5;
    const double halfH = (H - 1.0) * detectorPitch * 0.5;
    // Scaled by (W - 1) / W, so W steps span exactly W - 1 pitches; e.g. 512 * (0.3125 * 511 /
    // 512) = 159.6875 = 511 * 0.3125.
    const double columnPitch = detectorPitch * (W - 1.0) / W;
    const double rowPitch = detectorPitch * (H - 1.0) / H;

    // Beam-frame vectors, before the volume's rotation is undone.
    Vec3 origin0, column, row;
    // Float: columns run along -y and rows along -x from the corner (halfH, halfW). Uint8: columns
    // run along -x and rows along +y from (halfW, -halfH). Both corners have z = 0, so the
    // detector stays in the plane through the centre.
    if (variant == DrrVariant::Float) {
        origin0 = {halfH, halfW, 0.0};
        column = {0.0, -columnPitch, 0.0};
        row = {-rowPitch, 0.0, 0.0};
    } else {
        origin0 = {halfW, -halfH, 0.0};
        column = {-columnPitch, 0.0, 0.0};
        row = {0.0, rowPitch, 0.0};
    }

    // Multiplying by the transpose undoes the volume's rotation, so the still beam is expressed in
    // volume coordinates.
    const Vec3 s = R.transposeTimes({0.0, 0.0, -sourceDistance});
    const Vec3 d = R.transposeTimes(origin0);

    DrrParameters p{};
    store(p.columnStep, R.transposeTimes(column));
    store(p.rowStep, R.transposeTimes(row));
    store(p.detectorOrigin, {c.x + d.x, c.y + d.y, c.z + d.z});
    store(p.sourcePosition, {c.x + s.x, c.y + s.y, c.z + s.z});
    p.imageWidth = static_cast<float>(width);
    p.imageHeight = static_cast<float>(height);
    p.threshold = threshold;
    return p;
}

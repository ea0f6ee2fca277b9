#include "body_phantom.h"

#include <cmath>

namespace {

struct Ellipse {
    double cx, cy, a, b;
    // < 1 inside, 1 on the outline.
    double radius(double x, double y) const {
        const double u = (x - cx) / a, v = (y - cy) / b;
        return std::sqrt(u * u + v * v);
    }
};

// Field of view of the series in mm, with the origin at its centre. Rows grow
// towards the patient's back, slices towards the head.
struct Anatomy {
    double width, depth, length;

    int hu(double x, double y, double z) const {
        const Ellipse body{0, 0, 0.40 * width, 0.28 * depth};
        const double r = body.radius(x, y);
        if (r >= 1.0) return phantom_hu::air;
        const double zf = z / length + 0.5;  // 0 at the feet end, 1 at the head end
        const bool thorax = zf > 0.30 && zf < 0.95;

        // Spine behind the centre: vertebral bodies with discs between them.
        const Ellipse vertebra{0, 0.55 * body.b, 0.13 * body.b, 0.13 * body.b};
        const double rv = vertebra.radius(x, y);
        if (rv < 1.0) {
            if (std::fmod(z + 10 * length, 30.0) < 5.0) return phantom_hu::disc;
            return rv > 1.0 - 2.0 / vertebra.a ? phantom_hu::corticalBone : phantom_hu::cancellousBone;
        }
        // Ribs: bands of bone just inside the body wall, open at the front and
        // running down from the spine towards the front, 7 mm in every 25 mm.
        const double ribZ = z - 0.35 * (y - body.b);
        if (thorax && r > 0.85 && r < 0.90 && y > -0.7 * body.b && std::fmod(ribZ + 10 * length, 25.0) < 7.0)
            return phantom_hu::corticalBone;
        if (r > 1.0 - 8.0 / body.b) return phantom_hu::fat;
        if (thorax) {
            for (double side : {-1.0, 1.0}) {
                const Ellipse lung{side * 0.42 * body.a, -0.05 * body.b, 0.32 * body.a, 0.62 * body.b};
                if (lung.radius(x, y) < 1.0) return phantom_hu::lung;
            }
        }
        return phantom_hu::softTissue;
    }
};

}  // namespace

SyntheticCtSeries bodyPhantomSeries(const std::array<unsigned, 3>& size, const std::array<double, 3>& spacing) {
    SyntheticCtSeries series;
    series.size = size;
    series.spacing = spacing;
    series.origin = {-0.5 * size[0] * spacing[0], -0.5 * size[1] * spacing[1], -0.5 * size[2] * spacing[2]};
    series.rescaleSlope = 1.0;
    series.rescaleIntercept = -1024.0;
    series.filePrefix = "phantom";
    const Anatomy anatomy{size[0] * spacing[0], size[1] * spacing[1], size[2] * spacing[2]};
    series.stored = [anatomy, spacing](unsigned x, unsigned y, unsigned z) {
        // Voxel centres, relative to the centre of the field of view.
        const double px = (x + 0.5) * spacing[0] - 0.5 * anatomy.width;
        const double py = (y + 0.5) * spacing[1] - 0.5 * anatomy.depth;
        const double pz = (z + 0.5) * spacing[2] - 0.5 * anatomy.length;
        return static_cast<int16_t>(anatomy.hu(px, py, pz) + 1024);
    };
    return series;
}

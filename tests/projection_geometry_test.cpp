/*
 * Tests computeDrrParameters. It turns three rotation angles in degrees, an image size, a
 * threshold and the volume's voxel counts, spacing and origin into a parameter block: column and
 * row steps across the detector, the detector origin, the source position, the image size as
 * floats and the threshold. A table pins exact blocks for one reference volume. The other tests
 * check properties over many poses: the source sits 400 mm from the volume centre and the detector
 * is square to the central ray. They also check that the byte variant equals the float one turned
 * 90 degrees more about z, and that whole turns change nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "projection_geometry.h"

namespace {

// The reference volume: 512 x 512 x 120 voxels, centre (250, 250, 150).
const uint64_t volumeSize[3] = {512, 512, 120};
// 512 x 0.9765625 = 500 mm and 120 x 2.5 = 300 mm, so with a zero origin the centre is half of
// each extent: (250, 250, 150).
const double volumeSpacing[3] = {0.9765625, 0.9765625, 2.5};
const double zeroOrigin[3] = {0, 0, 0};

// Binds the reference volume and zero origin; the threshold defaults to 0.
DrrParameters compute(float rx, float ry, float rz, int w, int h, DrrVariant variant, float threshold = 0.0f) {
    return computeDrrParameters(rx, ry, rz, w, h, threshold, volumeSize, volumeSpacing, zeroOrigin, variant);
}

void expectVec(const float* v, double x, double y, double z, const char* what) {
    EXPECT_NEAR(v[0], x, 1e-4) << what;
    EXPECT_NEAR(v[1], y, 1e-4) << what;
    EXPECT_NEAR(v[2], z, 1e-4) << what;
}

struct GeometryCase {
    const char* name;
    float rx, ry, rz;
    int width, height;
    DrrVariant variant;
    double column[3], row[3], origin[3], source[3];
};

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {};

// The threshold and the size pass through unchanged, the size converted to float.
TEST_P(GeometryTable, GivesTheListedParameterBlock) {
    const GeometryCase& c = GetParam();
    const DrrParameters p = compute(c.rx, c.ry, c.rz, c.width, c.height, c.variant, 12.5f);
    expectVec(p.columnStep, c.column[0], c.column[1], c.column[2], "columnStep");
    expectVec(p.rowStep, c.row[0], c.row[1], c.row[2], "rowStep");
    expectVec(p.detectorOrigin, c.origin[0], c.origin[1], c.origin[2], "detectorOrigin");
    expectVec(p.sourcePosition, c.source[0], c.source[1], c.source[2], "sourcePosition");
    EXPECT_EQ(p.imageWidth, static_cast<float>(c.width));
    EXPECT_EQ(p.imageHeight, static_cast<float>(c.height));
    EXPECT_EQ(p.threshold, 12.5f);
}

// A step is 0.3125 x (n - 1) / n for an n-pixel side; for 640 that is 0.3125 x 639 / 640 =
// 0.31201171875.
const double k512 = 0.3118896484375;  // 0.3125 * 511 / 512

// The detector origin is centre minus step times n / 2 on each stepped axis. For 512 pixels a
// -k512 step gives 250 + 79.84375 = 329.84375, and a +k512 step gives 250 - 79.84375 = 170.15625.
// With one pixel both steps are 0 and the origin is the centre; the front source sits at 150 - 400
// = -250.
INSTANTIATE_TEST_SUITE_P(
    Reference, GeometryTable,
    ::testing::Values(
        GeometryCase{"float_front", 0, 0, 0, 512, 512, DrrVariant::Float,
                     {0, -k512, 0}, {-k512, 0, 0}, {329.84375, 329.84375, 150}, {250, 250, -250}},
        GeometryCase{"uint8_front", 0, 0, 0, 512, 512, DrrVariant::Uint8,
                     {-k512, 0, 0}, {0, k512, 0}, {329.84375, 170.15625, 150}, {250, 250, -250}},
        GeometryCase{"float_rx90", 90, 0, 0, 512, 512, DrrVariant::Float,
                     {0, 0, k512}, {-k512, 0, 0}, {329.84375, 250, 70.15625}, {250, -150, 150}},
        GeometryCase{"float_640x480", 0, 0, 0, 640, 480, DrrVariant::Float,
                     {0, -0.31201171875, 0}, {-0.3125 * 479 / 480, 0, 0}, {324.84375, 349.84375, 150}, {250, 250, -250}},
        GeometryCase{"float_1x1", 0, 0, 0, 1, 1, DrrVariant::Float,
                     {0, 0, 0}, {0, 0, 0}, {250, 250, 150}, {250, 250, -250}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Geometry, SourceStandsOnTheCentralRay400mmFromTheCentreWhateverTheRequest) {
    // Fixed seeds keep the poses the same on every run; angles up to 400 degrees either way
    // include values past a full turn.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> angle(-400.0f, 400.0f);
    for (int i = 0; i < 50; ++i) {
        const float rx = angle(random), ry = angle(random), rz = angle(random);
        const DrrParameters f = compute(rx, ry, rz, 512, 512, DrrVariant::Float, 1.0f);
        // A different size, variant and threshold must leave the source exactly where the float
        // call puts it.
        const DrrParameters u = compute(rx, ry, rz, 37, 1000, DrrVariant::Uint8, -500.0f);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(f.sourcePosition[a], u.sourcePosition[a]);
        const double dx = f.sourcePosition[0] - 250, dy = f.sourcePosition[1] - 250, dz = f.sourcePosition[2] - 150;
        // The source's distance from the centre (250, 250, 150).
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 400.0, 1e-3);
        // The detector is perpendicular to the central ray.
        EXPECT_NEAR(f.columnStep[0] * dx + f.columnStep[1] * dy + f.columnStep[2] * dz, 0.0, 1e-3);
        EXPECT_NEAR(f.rowStep[0] * dx + f.rowStep[1] * dy + f.rowStep[2] * dz, 0.0, 1e-3);
        EXPECT_EQ(u.threshold, -500.0f);
    }
}

TEST(Geometry, ByteVariantIsTheFloatVariantAQuarterTurnFurtherAboutZ) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    for (int i = 0; i < 50; ++i) {
        const float rx = angle(random), ry = angle(random), rz = angle(random);
        const DrrParameters u = compute(rx, ry, rz, 300, 200, DrrVariant::Uint8);
        const DrrParameters f = compute(rx, ry, rz + 90.0f, 300, 200, DrrVariant::Float);
        const float* a = &u.columnStep[0];
        const float* b = &f.columnStep[0];
        // Compares 12 consecutive floats from columnStep onward in the two blocks.
        for (int k = 0; k < 12; ++k) EXPECT_NEAR(a[k], b[k], 1e-3) << "value " << k << " at " << rx << "," << ry << "," << rz;
    }
}

TEST(Geometry, AnglesThatDifferBy360DegreesGiveTheSameBlock) {
    for (DrrVariant variant : {DrrVariant::Float, DrrVariant::Uint8}) {
        const DrrParameters a = compute(10, -20, 30, 512, 512, variant);
        // 370 = 10 + 360, -380 = -20 - 360 and -330 = 30 - 360.
        const DrrParameters b = compute(370, -380, -330, 512, 512, variant);
        const float* pa = &a.columnStep[0];
        const float* pb = &b.columnStep[0];
        // The 12 floats compared in the quarter-turn test plus the 3 after them.
        for (int k = 0; k < 15; ++k) EXPECT_NEAR(pa[k], pb[k], 1e-3) << k;
    }
}

TEST(Geometry, EveryMultipleOf90DegreesOnEveryAxisGivesAFiniteSoundBlock) {
    for (DrrVariant variant : {DrrVariant::Float, DrrVariant::Uint8})
        for (int ix = -4; ix <= 4; ++ix)
            for (int iy = -4; iy <= 4; ++iy)
                for (int iz = -4; iz <= 4; ++iz) {
                    // All 9 x 9 x 9 = 729 combinations from -360 to 360 degrees in quarter turns,
                    // for both variants.
                    const DrrParameters p = compute(90.0f * ix, 90.0f * iy, 90.0f * iz, 64, 48, variant);
                    const float* v = &p.columnStep[0];
                    for (int k = 0; k < 15; ++k) ASSERT_TRUE(std::isfinite(v[k])) << ix << " " << iy << " " << iz;
                    // Each quarter turn lines the beam up with a volume axis: 400 mm along one of them.
                    const double d[3] = {p.sourcePosition[0] - 250.0, p.sourcePosition[1] - 250.0,
                                         p.sourcePosition[2] - 150.0};
                    int onAxis = 0;
                    // Counts the offset components within 1e-3 of plus or minus 400; exactly one
                    // may match.
                    for (double c : d) onAxis += std::fabs(std::fabs(c) - 400.0) < 1e-3 ? 1 : 0;
                    EXPECT_EQ(onAxis, 1) << ix << " " << iy << " " << iz;
                }
}

TEST(Geometry, GimbalAnglesPlaceTheSourceWhereTheRotationSends) {
    // rx = -90: R = Rx(-90), the source turns from -z to +y of the centre.
    const DrrParameters f = compute(-90, 0, 0, 512, 512, DrrVariant::Float);
    // 250 + 400 = 650 on y.
    expectVec(f.sourcePosition, 250, 650, 150, "float rx=-90");
    // ry = 90: R = Ry(90), the source moves to +x of the centre.
    const DrrParameters u = compute(0, 90, 0, 512, 512, DrrVariant::Uint8);
    expectVec(u.sourcePosition, 650, 250, 150, "uint8 ry=90");
    expectVec(u.rowStep, 0, k512, 0, "uint8 ry=90 row");
}

TEST(Geometry, OriginShiftsTheWholeGeometry) {
    const double origin[3] = {-275, -178.1, 85.91};
    const DrrParameters p =
        computeDrrParameters(0, 0, 0, 512, 512, 0, volumeSize, volumeSpacing, origin, DrrVariant::Float);
    // The source is origin + (250, 250, 150) + (0, 0, -400): x = -275 + 250 = -25, y = -178.1 +
    // 250 = 71.9, z = 85.91 + 150 - 400.
    expectVec(p.sourcePosition, -25, 71.9, 85.91 - 250, "source");
}

}  // namespace

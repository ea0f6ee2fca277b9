// The five views every benchmark renders: central rays along x, y and z, a
// diagonal and an oblique pose (bench/render_vs_plastimatch.py uses the same).
#pragma once

namespace bench {

struct View {
    const char* name;
    float rx, ry, rz;
};

const View views[] = {
    {"rays along x (0,90,0)", 0, 90, 0}, {"rays along y (90,0,0)", 90, 0, 0}, {"rays along z (0,0,0)", 0, 0, 0},
    {"diagonal (45,45,0)", 45, 45, 0},   {"oblique (30,20,10)", 30, 20, 10},
};

}  // namespace bench

// Writes a synthetic chest CT as a DICOM series, one file per slice, for trying
// the server without data of one's own.
//
//   drr-phantom phantom/                          512 x 512 x 200, 0.78 x 0.78 x 1.25 mm
//   drr-phantom small/ --size 128 128 64 --spacing 3 3 4
#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "body_phantom.h"

int main(int argc, char** argv) {
    CLI::App app{"Writes a synthetic CT series (air, body, lungs, spine, ribs; Hounsfield units) as DICOM files."};
    std::string folder;
    std::array<unsigned, 3> size{512, 512, 200};
    std::array<double, 3> spacing{0.78125, 0.78125, 1.25};
    app.add_option("OUT_FOLDER", folder, "folder to write the slices into (created if missing)")->required();
    app.add_option("--size", size, "columns, rows and slices")->check(CLI::Range(1u, 4096u));
    app.add_option("--spacing", spacing, "voxel spacing in mm along columns, rows and slices")
        ->check(CLI::Range(1e-3, 1e3));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        writeSyntheticCtSeries(folder, bodyPhantomSeries(size, spacing));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "wrote " << size[2] << " slices of " << size[0] << " x " << size[1] << " to " << folder << " in "
                  << seconds << " s\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "drr-phantom: " << e.what() << "\n";
        return 1;
    }
}

// Command-line client of the DRR server.
//
//   drr-client load /data/ct/series01
//   drr-client render --rotation 0 0 0 --size 512 512 -o front.png
//   drr-client batch --poses tools/example_poses.csv --size 256 256 -o out/drr_{:05d}.png
//   drr-client send 'PARA(0,0,0,512,512,0,1)' -o reply.raw
//
// Exit codes: 0 done, 1 the server or the connection failed (or, for a batch,
// some pose failed), 2 the command line is wrong.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "drr_connection.h"
#include "drr_image_file.h"
#include "pose_list.h"

namespace {

// Image options shared by render and batch; size holds width then height.
struct ImageOptions {
    std::vector<int> size{512, 512};
    double threshold = 0;
    bool bytes = false;
};

void addImageOptions(CLI::App& command, ImageOptions& o) {
    command.add_option("--size", o.size, "image width and height in pixels")->expected(2)->required()
        ->check(CLI::PositiveNumber);
    command.add_option("--threshold", o.threshold, "only voxels above this value count (default 0)");
    command.add_flag("--bytes", o.bytes, "8-bit image instead of float32");
}

// Angles are passed on as given, without conversion.
DrrRequest requestFor(const ImageOptions& o, double rx, double ry, double rz) {
    DrrRequest r;
    r.rx = rx;
    r.ry = ry;
    r.rz = rz;
    r.width = o.size[0];
    r.height = o.size[1];
    r.threshold = o.threshold;
    r.bytes = o.bytes;
    return r;
}

// A bare file name such as front.png has an empty parent, so no folder is made.
void makeParentFolder(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

// Renders the poses in order, one connection per image through renderDrr; a failing pose is
// reported on stderr and counted, and the loop goes on, except when no server can be reached,
// which leaves through main's catch with exit code 1.
int runBatch(const ServerAddress& server, const std::string& posesFile, const ImageOptions& options,
             const std::string& pattern) {
    std::ifstream in(posesFile);
    if (!in) throw std::runtime_error("cannot read the poses file " + posesFile);
    const std::vector<Pose> poses = readPoses(in);
    if (poses.empty()) throw std::runtime_error("no poses in " + posesFile);
    // On a terminal progress is one bar redrawn in place; otherwise each pose gets its own line,
    // which suits logs.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    size_t failed = 0;
    double seconds = 0;
    for (size_t i = 0; i < poses.size(); ++i) {
        const Pose& pose = poses[i];
        // The index counts every pose from 0, failed ones too, so file names follow the row order
        // of the CSV.
        const std::string out = batchOutputPath(pattern, i);
        try {
            // A row that could not be parsed carries its message in pose.error and is counted as
            // failed like any other pose.
            if (!pose.error.empty()) throw std::invalid_argument(pose.error);
            const auto start = std::chrono::steady_clock::now();
            const DrrRequest request = requestFor(options, pose.rx, pose.ry, pose.rz);
            const std::vector<char> image = renderDrr(server, request);
            // Only successful renders add to the time; writing the file is outside it.
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            makeParentFolder(out);
            writeDrrImage(out, image, request.width, request.height, !request.bytes);
        } catch (const ClientError& e) {
            if (e.kind() == ClientError::Kind::NoServer) throw;  // nothing more can succeed
            ++failed;
            // Ends the progress bar's line first, so the error does not land on top of it.
            if (terminal) std::cout << "\n";
            std::cerr << "pose " << i << " (line " << pose.line << "): " << e.what() << "\n";
        } catch (const std::exception& e) {
            ++failed;
            if (terminal) std::cout << "\n";
            std::cerr << "pose " << i << " (line " << pose.line << "): " << e.what() << "\n";
        }
        const size_t done = i + 1;
        if (terminal) {
            // The bar has 30 cells: 7 of 20 poses fills 30 * 7 / 20 = 10 cells, with integer
            // division.
            const int filled = static_cast<int>(30 * done / poses.size());
            std::printf("\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(30 - filled, '.').c_str(),
                        done, poses.size());
            std::fflush(stdout);
        } else {
            std::printf("%zu/%zu %s\n", done, poses.size(), out.c_str());
        }
    }
    const size_t rendered = poses.size() - failed;
    if (terminal) std::printf("\n");
    // The average is taken over rendered images only; with none it prints 0 instead of dividing by
    // zero.
    std::printf("rendered %zu of %zu poses, %zu failed, %.3f s per image\n", rendered, poses.size(), failed,
                rendered > 0 ? seconds / rendered : 0.0);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Client of the DRR server: loads CT series and renders DRRs into image files."};
    // Exactly one subcommand must be given.
    app.require_subcommand(1);
    ServerAddress server;
    app.add_option("--host", server.host, "server host (default 127.0.0.1)");
    app.add_option("--port", server.port, "server port (default 5150)")->check(CLI::Range(1, 65535));
    app.add_option("--timeout", server.timeoutSeconds, "seconds to wait for the server at each step (default 60)")
        ->check(CLI::PositiveNumber);

    std::string folder;
    CLI::App* load = app.add_subcommand("load", "load the DICOM CT series in FOLDER (a folder the server can read)");
    load->add_option("FOLDER", folder, "folder of the series, as the server sees it")->required();

    ImageOptions single;
    std::vector<double> rotation{0, 0, 0};
    std::string out;
    CLI::App* render = app.add_subcommand("render", "render one DRR into an image file");
    render->add_option("--rotation", rotation, "rx ry rz in degrees")->expected(3)->required();
    addImageOptions(*render, single);
    render->add_option("-o,--output", out, "image file: .png, .tif, .tiff, .mha, .mhd, .nrrd or .raw")->required();

    ImageOptions many;
    std::string posesFile, pattern;
    CLI::App* batch = app.add_subcommand("batch", "render one DRR per pose of a CSV file of rx,ry,rz");
    batch->add_option("--poses", posesFile, "CSV of rx,ry,rz in degrees; a header line and # comments allowed")
        ->required()->check(CLI::ExistingFile);
    addImageOptions(*batch, many);
    batch->add_option("-o,--output", pattern, "output pattern, e.g. out/drr_{:05d}.png (the pose index from 0)")
        ->required();

    std::string message, sendOut;
    CLI::App* send = app.add_subcommand("send", "send a raw wire message, for debugging");
    send->add_option("MESSAGE", message, "for example 'PARA(0,0,0,64,64,0,1)'")->required();
    send->add_option("-o,--output", sendOut, "write the reply's bytes to this file");

    try {
        app.parse(argc, argv);
        // File types are checked after parsing and before any server contact; for a batch the
        // pattern is tried with index 0.
        if (render->parsed() && !isDrrImageFileName(out))
            throw CLI::ValidationError("--output", "use .png, .tif, .tiff, .mha, .mhd, .nrrd or .raw");
        if (batch->parsed() && !isDrrImageFileName(batchOutputPath(pattern, 0)))
            throw CLI::ValidationError("--output", "use .png, .tif, .tiff, .mha, .mhd, .nrrd or .raw");
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error and returns 0 for --help, so help exits 0 and any
        // wrong command line exits 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        if (load->parsed()) {
            loadCt(server, folder);
            std::cout << "ct imported successfully: " << folder << "\n";
        } else if (render->parsed()) {
            const DrrRequest request = requestFor(single, rotation[0], rotation[1], rotation[2]);
            const std::vector<char> image = renderDrr(server, request);
            makeParentFolder(out);
            writeDrrImage(out, image, request.width, request.height, !request.bytes);
            std::cout << "wrote " << out << " (" << request.width << " x " << request.height << ", "
                      << (request.bytes ? "8-bit" : "float32") << ")\n";
        } else if (batch->parsed()) {
            return runBatch(server, posesFile, many, pattern);
        } else if (send->parsed()) {
            // The reply is returned as raw bytes; an empty one means the server closed without
            // answering.
            const std::vector<char> reply = ::exchange(server, message);
            if (reply.empty()) throw ClientError(ClientError::Kind::NoReply, "no reply (the server's console says why)");
            if (!sendOut.empty()) {
                std::ofstream file(sendOut, std::ios::binary);
                file.write(reply.data(), static_cast<std::streamsize>(reply.size()));
                if (!file.flush()) throw std::runtime_error("cannot write " + sendOut);
                std::cout << "wrote " << reply.size() << " bytes to " << sendOut << "\n";
            } else if (message.rfind("CT(", 0) == 0) {
                std::cout << std::string(reply.begin(), reply.end()) << "\n";
            } else {
                std::cout << reply.size() << " bytes\n";
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "drr-client: " << e.what() << "\n";
        // Any failure after parsing, ClientError included, gives exit code 1.
        return 1;
    }
}

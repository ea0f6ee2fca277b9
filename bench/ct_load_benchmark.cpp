// The CT command's load against ITK's own read of the same series (scan the
// folder, read the series with GDCM), alternating, in one run.
//   ct_load_benchmark FOLDER [FOLDER ...] [--repetitions N]
#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "drr_generator.h"

namespace {

double seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each timing ends when the volume is in memory; releasing it afterwards is not counted.
double itkRead(const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    auto names = itk::GDCMSeriesFileNames::New();
    names->SetInputDirectory(folder);
    auto reader = itk::ImageSeriesReader<itk::Image<float, 3>>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(names->GetInputFileNames());
    reader->Update();
    return seconds(start);
}

double serverLoad(const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    auto generator = std::make_unique<DrrGenerator>(folder);
    const double elapsed = seconds(start);
    generator.reset();
    return elapsed;
}

// Peak resident memory of this process so far, in MiB.
double peakMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    int repetitions = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc)
            repetitions = std::atoi(argv[++i]);
        else
            folders.push_back(argv[i]);
    }
    if (folders.empty()) {
        std::cerr << "usage: ct_load_benchmark FOLDER [FOLDER ...] [--repetitions N]\n";
        return 2;
    }
    // The loader's own "readfile time" lines are not the table.
    std::cout.setstate(std::ios::failbit);
    std::printf("| series | ITK's read | the CT command | ratio |\n|---|---|---|---|\n");
    for (const std::string& folder : folders) {
        itkRead(folder);  // both from a warm page cache
        std::vector<double> itk, ours;
        for (int r = 0; r < repetitions; ++r) {
            itk.push_back(itkRead(folder));
            ours.push_back(serverLoad(folder));
        }
        std::printf("| %s | %.3f s | %.3f s | %.2fx |\n", folder.c_str(), median(itk), median(ours),
                    median(ours) / median(itk));
    }
    std::printf("\npeak resident memory of the run: %.0f MiB\n", peakMiB());
    return 0;
}

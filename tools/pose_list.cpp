/*
 * Reads a pose CSV into Pose records and names the output file of each pose. readPoses trims each
 * line and skips blank and '#' lines. It keeps a line that fails to parse, with its error, so the
 * batch can report it by line number; only the first counted line may instead be dropped as a
 * header. batchOutputPath puts the index into a placeholder or before the extension.
 */
#include "pose_list.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // A line of only whitespace becomes empty.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Three finite numbers separated by commas, or an error text.
std::string parsePose(const std::string& text, Pose& pose) {
    double values[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t comma = text.find(',', start);
        // The first two fields must end at a comma and the third must not: "1,2" and "1,2,3,4"
        // both fail here.
        if ((i < 2) != (comma != std::string::npos)) return "expected three numbers rx,ry,rz";
        const std::string field = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        char* end = nullptr;
        // Cleared so that an ERANGE left by an earlier call is not taken for an overflow, as in
        // "1e999".
        errno = 0;
        values[i] = std::strtod(field.c_str(), &end);
        // isfinite also rejects "inf" and "nan", which strtod accepts.
        if (field.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(values[i]))
            return "'" + field + "' is not a number";
        start = comma + 1;
    }
    pose.rx = values[0];
    pose.ry = values[1];
    pose.rz = values[2];
    return "";
}

}  // namespace

std::vector<Pose> readPoses(std::istream& in) {
    std::vector<Pose> poses;
    std::string raw;
    int line = 0;
    bool first = true;
    while (std::getline(in, raw)) {
        // Counts every physical line, skipped ones too, so Pose::line matches the file.
        ++line;
        const std::string text = trim(raw);
        if (text.empty() || text[0] == '#') continue;
        Pose pose;
        pose.line = line;
        pose.error = parsePose(text, pose);
        const bool header = first && !pose.error.empty();
        first = false;
        if (!header) poses.push_back(pose);
    }
    return poses;
}

std::string batchOutputPath(const std::string& pattern, size_t index) {
    // Matches "{}", "{:5d}" or "{:05d}"; group 2 holds the width digits, and the "%0*zu" below
    // zero-pads for both width forms. Only the first placeholder is replaced. Example:
    // "drr_{:04d}.png" with index 42 gives "drr_0042.png".
    static const std::regex placeholder(R"(\{(:0?(\d+)d)?\})");
    std::smatch m;
    if (std::regex_search(pattern, m, placeholder)) {
        const int width = m[2].matched ? std::atoi(m[2].str().c_str()) : 0;
        char number[32];
        std::snprintf(number, sizeof(number), "%0*zu", width, index);
        return m.prefix().str() + number + m.suffix().str();
    }
    char number[32];
    // Example: "out/drr.png" with index 42 gives "out/drr_00042.png".
    std::snprintf(number, sizeof(number), "_%05zu", index);
    const std::filesystem::path p(pattern);
    return (p.parent_path() / (p.stem().string() + number + p.extension().string())).string();
}

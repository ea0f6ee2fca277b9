/*
 * Every folder lives under one root named after the process id in the system temporary directory;
 * the first call registers an atexit hook that deletes that whole root.
 */
#include "temporary_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::filesystem::path temporaryRoot() {
    return std::filesystem::temp_directory_path() / ("drr-test-" + std::to_string(::getpid()));
}

void removeTemporaryRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(temporaryRoot(), ignored);
}

}  // namespace

std::string makeTemporaryFolder(const std::string& name) {
    namespace fs = std::filesystem;
    static const bool cleanupRegistered = (std::atexit(removeTemporaryRoot), true);
    (void)cleanupRegistered;
    const fs::path folder = temporaryRoot() / name;
    // A name used before is emptied first.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder.string();
}

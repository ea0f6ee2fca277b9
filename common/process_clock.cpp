#include "process_clock.h"

#include <chrono>

namespace {
// Taken while the process starts, before main.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();
}  // namespace

double elapsedSeconds() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - processStart);
    return static_cast<double>(ms.count()) / 1000.0;
}

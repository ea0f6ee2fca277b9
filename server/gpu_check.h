// Whether the machine has an NVIDIA display adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// The controller list could not be obtained: step names what failed, code why.
class ControllerQueryError : public std::runtime_error {
public:
    ControllerQueryError(const std::string& step, uint32_t code) : std::runtime_error(step), code_(code) {}
    uint32_t code() const noexcept { return code_; }

private:
    uint32_t code_;
};

// Descriptions of the machine's video controllers, or ControllerQueryError.
using VideoControllerLister = std::function<std::vector<std::string>()>;

// The PCI display controllers, each described as "<vendor name> <device name>".
std::vector<std::string> listPciVideoControllers();

// True when a description begins with "NVID", and also when the list cannot be
// obtained (after one line naming the failed step), so that the server still starts.
// False, with "Sorry, Your device doesn't have GPU!", when no controller matches.
bool hasNvidiaGpu(const VideoControllerLister& listControllers, std::ostream& out);
bool hasNvidiaGpu();

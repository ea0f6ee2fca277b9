/*
 * Decides whether a GPU is present from a list of controller descriptions; the lister is passed
 * in, and the form without arguments uses the PCI list and standard output.
 */
#include "gpu_check.h"

#include <iostream>

bool hasNvidiaGpu(const VideoControllerLister& listControllers, std::ostream& out) {
    std::vector<std::string> descriptions;
    try {
        descriptions = listControllers();
    } catch (const ControllerQueryError& e) {
        // The code is printed in lower-case hex, and std::dec restores the base for later output.
        out << e.what() << "Error code = 0x" << std::hex << std::nouppercase << e.code() << std::dec << std::endl;
        return true;
    }
    bool found = false;
    for (const std::string& description : descriptions)
        if (description.compare(0, 4, "NVID") == 0) found = true;
    if (!found) out << "Sorry, Your device doesn't have GPU!" << std::endl;
    return found;
}

bool hasNvidiaGpu() { return hasNvidiaGpu(listPciVideoControllers, std::cout); }

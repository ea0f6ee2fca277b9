// Exit code 0 when the machine has an NVIDIA display adapter, 1 when it has none,
// 2 when the adapters cannot be listed; used by scripts to choose between the GPU
// and the CPU build of the server.
#include <iostream>

#include "gpu_check.h"

int main() {
    try {
        // A failed query says so and does not count as a GPU here.
        const auto controllers = listPciVideoControllers();
        for (const auto& description : controllers) std::cout << description << std::endl;
        return hasNvidiaGpu([&] { return controllers; }, std::cout) ? 0 : 1;
    } catch (const ControllerQueryError& e) {
        std::cout << e.what() << "Error code = 0x" << std::hex << e.code() << std::endl;
        return 2;
    }
}

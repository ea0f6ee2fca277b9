#include "startup.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "banner.h"
#include "drr_device.h"
#include "gpu_check.h"

int startServer(DrrServer& server) {
    // Lines reach a log at once also when stdout is a file or a pipe; printf and
    // std::cout share this one buffer, so their lines stay in order.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    printBanner(std::cout);
    const DeviceBackend backend = deviceBackend();
    if (backend.cpu) {
        std::cout << "No GPU in use: DRRs are rendered on the CPU with " << backend.threadCount << " threads."
                  << std::endl;
    } else if (!hasNvidiaGpu()) {
        return 0;
    }
    try {
        runServer(server);
    } catch (const std::exception& e) {
        std::cout << "The server cannot start: " << e.what() << std::endl;
        return 1;
    }
}

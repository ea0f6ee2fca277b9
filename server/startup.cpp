#include "startup.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "banner.h"
#include "drr_device.h"
#include "gpu_check.h"

int startServer(DrrServer& server) {
    // Images and volumes come and go in sizes of their own for weeks: allocated
    // on the render thread, freed on the network thread. A fixed mmap threshold
    // hands every large buffer back to the system when it is freed (glibc would
    // otherwise raise the threshold and keep them as heap fragments), and one
    // arena keeps threads from holding fragments of their own.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 1);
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

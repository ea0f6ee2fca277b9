#include <memory>

#include "drr_server.h"
#include "startup.h"

// No arguments are used: port and constants are fixed.
int main() {
    auto server = std::make_unique<DrrServer>();
    return startServer(*server);
}

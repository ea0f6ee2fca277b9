// The command server with the DrrGenerator test double, on the port given as argument.
#include <cstdlib>
#include <memory>

#include "drr_server.h"
#include "startup.h"

int main(int argc, char** argv) {
    auto server = std::make_unique<DrrServer>();
    if (argc > 1) server->port = std::atoi(argv[1]);
    return startServer(*server);
}

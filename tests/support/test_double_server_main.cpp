// The command server with the DrrGenerator test double; --port as the real server.
#include <memory>

#include "drr_server.h"
#include "server_options.h"
#include "startup.h"

int main(int argc, char** argv) {
    auto server = std::make_unique<DrrServer>();
    if (const auto exitCode = applyServerOptions(argc, argv, *server)) return *exitCode;
    return startServer(*server);
}

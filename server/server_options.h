// The server's command line: an optional --port; other arguments are ignored,
// as they always were.
#pragma once

#include <optional>

#include "drr_server.h"

// Applies the options to server. Returns an exit code when the process should
// end at once (--help, or a port that is not one), nothing when it should serve.
std::optional<int> applyServerOptions(int argc, char** argv, DrrServer& server);

#pragma once

#include "drr_server.h"

// Start-up of the server process: console set-up, help text, the GPU check of the
// GPU build, then the server loop. Returns only when the process is to end.
int startServer(DrrServer& server);

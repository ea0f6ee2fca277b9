/*
 * Reads --port and --max-pixels into server with CLI11, and leaves the defaults in place when an
 * option is absent.
 */
#include "server_options.h"

#include <CLI/CLI.hpp>

std::optional<int> applyServerOptions(int argc, char** argv, DrrServer& server) {
    CLI::App app{"DRR server: renders digitally reconstructed radiographs of a CT series for TCP clients."};
    // Unknown arguments are skipped instead of failing the parse.
    app.allow_extras();
    app.add_option("--port", server.port, "TCP port to listen on (default 5150)")->check(CLI::Range(1, 65535));
    app.add_option("--max-pixels", server.maxPixels,
                   "largest image a request may ask for, in pixels (default 67108864, 64 Mi)")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 31));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error; --help yields 0, and any parse failure yields 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

// libFuzzer target: the path from received bytes to a handled command, with the
// DrrGenerator test double. The input is cut into TCP-like pieces, assembled as
// the server does, and dispatched; the reply's report runs both ways.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_handler.h"
#include "drr_server.h"
#include "message_assembler.h"

namespace {

DrrServer& server() {
    static DrrServer* s = [] {
        auto* created = new DrrServer();
        created->maxPixels = 1 << 16;  // keeps each input fast; the limit's own path is fuzzed
        return created;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece length; the rest is what the client sends.
    const size_t piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    MessageAssembler assembler(static_cast<size_t>(server().recvSize - 1));
    for (size_t at = 0; at < length && !assembler.complete(); at += piece)
        assembler.add(bytes + at, std::min(piece, length - at));
    assembler.finish();  // the client half-closes
    if (assembler.message().size() < 5) return 0;
    const CommandReply reply = handleMessage(server(), assembler.message());
    if ((reply.data == nullptr) != (reply.size == 0)) __builtin_trap();  // a reply is data with its size
    if (reply.report) {
        reply.report(true);
        reply.report(false);
    }
    return 0;
}

/*
 * Sends one received message, by its prefix, to CT loading or DRR rendering, and packs the outcome
 * as a CommandReply. On failure, a handler prints one console line, sends the exception text to
 * standard error, and returns an empty reply, so the client gets nothing. On success, the reply
 * carries the bytes to send and a report callback that prints the result line once the caller
 * knows whether sending finished. handleCt replaces server.generator, which handlePara reads, so a
 * PARA before any successful CT gets no image.
 */
#include "command_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "console_text.h"
#include "para_request.h"
#include "process_clock.h"

namespace {

const char ctReply[] = "ct imported successfully";

// One whole line per call, so that lines of the render thread and of the
// network thread never interleave.
void printLine(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

// The console keeps its one line per failure; the cause goes to standard error for the operator.
void reportCause(const std::exception& e) {
    std::fputs(("  cause: " + escapeControlBytes(e.what()) + "\n").c_str(), stderr);
}

const char* const paraFailure = "Failed to generate DRR, please check your parameters.";

CommandReply handleCt(DrrServer& server, const std::string& message) {
    // Everything after "CT(" but the closing byte, up to its first NUL.
    const std::string body = message.substr(3, message.size() - 4);
    // For a bare "CT(" the count size - 4 wraps to a huge value and substr takes the empty rest,
    // so ctPath becomes empty.
    server.ctPath = body.substr(0, std::strlen(body.c_str()));
    // A failed reload must not fall back to the previous volume.
    server.generator.reset();
    // If construction throws, generator stays null, so later PARA requests report that no CT is
    // loaded rather than using the old volume.
    try {
        server.generator = std::make_unique<DrrGenerator>(*server.ctPath);
    } catch (const std::exception& e) {
        printLine("Failed to load the CT sequence");
        reportCause(e);
        return {};
    }
    CommandReply reply;
    // ctReply has static storage, so the deleter does nothing; the size leaves out the terminating
    // NUL.
    reply.data = std::shared_ptr<const void>(ctReply, [](const void*) {});
    reply.size = sizeof(ctReply) - 1;
    const std::string line = "CT imported successfully :'" + escapeControlBytes(*server.ctPath) + "'";
    // The line is captured by value and the sent flag is ignored, so the success line prints
    // whether or not the reply went out.
    reply.report = [line](bool) { printLine(line); };
    return reply;
}

CommandReply handlePara(DrrServer& server, const std::string& message) {
    // Taken before parsing, so the reported time covers parsing, rendering and sending.
    const double start = elapsedSeconds();
    ParaRequest request;
    try {
        // Everything after "PARA(" but the closing byte; "PARA(" alone has no fields.
        request = toParaRequest(parseParaValues(message.data() + 5, message.size() > 6 ? message.size() - 6 : 0));
        // A 64-bit product, so the limit compare cannot overflow; e.g. 4096 x 4096 = 16777216
        // pixels is checked against maxPixels.
        const int64_t pixels = static_cast<int64_t>(request.width) * request.height;
        if (pixels > server.maxPixels)
            throw std::invalid_argument("an image of " + std::to_string(pixels) + " pixels is above the limit of " +
                                        std::to_string(server.maxPixels) + " (the server's --max-pixels)");
    } catch (const std::exception& e) {
        printLine(paraFailure);
        reportCause(e);
        return {};
    }
    // Checked after parsing, so a malformed request is reported as such even when no CT is loaded.
    if (!server.generator) {
        printLine("Failed to generate DRR, no CT sequence is loaded.");
        return {};
    }
    std::shared_ptr<void> image;
    try {
        void* pixels = request.floatOutput
                           ? static_cast<void*>(server.generator->generateDRR(
                                 request.rx, request.ry, request.rz, request.width, request.height, request.threshold))
                           : static_cast<void*>(server.generator->generateDRR_uc(
                                 request.rx, request.ry, request.rz, request.width, request.height, request.threshold));
        // A null result takes the same failure path as a thrown error.
        if (pixels == nullptr) throw std::runtime_error("no image");
        // The deleter frees the malloc'd image when the last copy, normally the reply's, is
        // released.
        image.reset(pixels, [](void* p) { std::free(p); });
    } catch (const std::exception& e) {
        printLine(paraFailure);
        reportCause(e);
        return {};
    }
    CommandReply reply;
    reply.data = image;
    reply.size = static_cast<size_t>(request.replyBytes);
    // Captures request and start by value, since it runs after handlePara has returned.
    reply.report = [request, start](bool sent) {
        if (!sent) {
            printLine(paraFailure);
            std::fputs("  cause: the client is gone before the whole image was sent\n", stderr);
            return;
        }
        // snprintf cuts the text at 256 bytes rather than writing past the buffer.
        char head[256];
        std::snprintf(head, sizeof(head), "Create DRR image succeed: [%f, %f, %f, %d, %d, %f] ",
                      static_cast<double>(request.rx), static_cast<double>(request.ry),
                      static_cast<double>(request.rz), request.width, request.height,
                      static_cast<double>(request.threshold));
        std::ostringstream line;
        line << head << ", time :" << (elapsedSeconds() - start) << "s";
        printLine(line.str());
    };
    return reply;
}

}  // namespace

// compare clamps its count to the message length, so short messages simply fail to match; any
// other message gets an empty reply.
CommandReply handleMessage(DrrServer& server, const std::string& message) {
    if (message.compare(0, 3, "CT(") == 0) return handleCt(server, message);
    if (message.compare(0, 5, "PARA(") == 0) return handlePara(server, message);
    return {};
}

// The command server over real TCP connections, with the DrrGenerator test double.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// The whole reply to a successful CT load: these 24 bytes, with no terminator.
const std::string ctReply = "ct imported successfully";

// Reinterprets reply bytes as native floats; a tail shorter than 4 bytes is dropped.
std::vector<float> asFloats(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// Each test starts its own server, built with the test-double renderer, on a fresh port, so no
// volume or console output carries over between tests.
class ServerProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>(DRR_TEST_DOUBLE_SERVER, std::vector<std::string>{"--port", std::to_string(port)},
                                                 port);
        // The server counts as started once this line appears on its console.
        ASSERT_FALSE(server->lineStartingWith("No GPU in use").empty()) << "the server did not start";
    }

    // Sends a message and checks the console line of the accept.
    std::string send(const std::string& message) {
        std::string reply = exchange(port, message);
        // rfind with position 0 is a starts-with check.
        EXPECT_EQ(server->nextLine().rfind("Accepted client:127.0.0.1:", 0), 0u);
        return reply;
    }

    // The server still serves: a new client gets its CT reply and console lines.
    void expectServing() {
        EXPECT_EQ(send("CT(still-serving)"), ctReply);
        EXPECT_EQ(server->nextLine(), "CT imported successfully :'still-serving'");
    }

    // Chosen when the fixture is built, before SetUp starts the server on it.
    uint16_t port = freePort();
    std::unique_ptr<ServerProcess> server;
};

// The server drops "CT(" and the message's last byte, whatever that byte is, and echoes the rest
// as the folder.
TEST_F(ServerProtocol, CtMessageLoadsTheFolderAndRepliesWith24Bytes) {
    struct Case {
        std::string message;
        std::string folder;
    } cases[] = {
        {"CT(series01)", "series01"},
        {"CT(series01)\n", "series01)"},  // the line end is the dropped byte
        {"CT(x)", "x"},
        {"CT(/data/with space/ct)", "/data/with space/ct"},
    };
    for (const Case& c : cases) {
        const std::string reply = exchange(port, c.message);
        EXPECT_EQ(reply, ctReply) << c.message;
        EXPECT_EQ(reply.size(), 24u);
        const std::string accepted = server->nextLine();
        // The accept line ends with the client's port, which varies per connection.
        EXPECT_TRUE(std::regex_match(accepted, std::regex(R"(Accepted client:127\.0\.0\.1:\d+)"))) << accepted;
        EXPECT_EQ(server->nextLine(), "CT imported successfully :'" + c.folder + "'");
    }
}

TEST_F(ServerProtocol, FailedCtLoadSendsNothingAndLeavesNoVolume) {
    EXPECT_EQ(send("CT(good)"), ctReply);
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'good'");
    // A failed load replies with nothing at all.
    EXPECT_EQ(send("CT(fail-here)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to load the CT sequence");
    // The earlier volume does not come back.
    EXPECT_EQ(send("PARA(0,0,0,8,8,0,0)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to generate DRR, no CT sequence is loaded.");
    // A later successful load ends this.
    EXPECT_EQ(send("CT(good)"), ctReply);
    server->nextLine();
    // 8 x 8 x 4 = 256 bytes of float image once a volume is loaded again.
    EXPECT_EQ(send("PARA(0,0,0,8,8,0,0)").size(), 256u);
}

TEST_F(ServerProtocol, ParaBeforeAnyCtSendsNothing) {
    EXPECT_EQ(send("PARA(0,0,0,8,8,0,0)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to generate DRR, no CT sequence is loaded.");
    expectServing();
}

TEST_F(ServerProtocol, ParaRepliesWithTheRawImageOfExactLength) {
    send("CT(series)");
    server->nextLine();
    // 512 x 512 x 4 = 1 048 576 bytes as floats; with flag 1, 512 x 512 = 262 144 bytes; then 400
    // x 300 x 4 = 480 000.
    EXPECT_EQ(send("PARA(0,0,0,512,512,0,0)").size(), 1048576u);
    server->nextLine();
    EXPECT_EQ(send("PARA(0,0,0,512,512,0,1)").size(), 262144u);
    server->nextLine();
    EXPECT_EQ(send("PARA(0,0,0,400,300,0,0)").size(), 480000u);
    server->nextLine();

    const std::string bytes = send("PARA(0,0,0,40,30,0,1)");
    ASSERT_EQ(bytes.size(), 1200u);
    // The test double fills an 8-bit image with byte i = (i + 7) mod 256, so any dropped or
    // reordered byte shows.
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(bytes[i]), (i + 7) % 256);
}

// The test double's float image begins with the six values it was given: rx, ry, rz, width, height
// and threshold. Reading them back shows what the renderer received.
TEST_F(ServerProtocol, ParaValuesReachTheRendererAsParsed) {
    send("CT(series)");
    server->nextLine();
    struct Case {
        std::string message;
        float rx, ry, rz;
        int width, height;
        float threshold;
        size_t bytes;
    } cases[] = {
        {"PARA(1.5,-2,3,64,64,0.5,0)", 1.5f, -2, 3, 64, 64, 0.5f, 64 * 64 * 4},
        {"PARA(1,,3,64,64,0.5,0)", 1, 0, 3, 64, 64, 0.5f, 64 * 64 * 4},
        {"PARA( 1, 2, 3, 64, 64, 0.5, 0)", 1, 2, 3, 64, 64, 0.5f, 64 * 64 * 4},
        {"PARA(1,2,3,64,64,0.5,0)\n", 1, 2, 3, 64, 64, 0.5f, 64 * 64 * 4},
        {"PARA(1,2,3,512.7,256.2,0.5,0.9)", 1, 2, 3, 512, 256, 0.5f, 512 * 256 * 4},
        {"PARA(1,2,3,8,8,0.5,0,77,66)", 1, 2, 3, 8, 8, 0.5f, 8 * 8 * 4},
        {"PARA(1,2,3,8,8)", 1, 2, 3, 8, 8, 0, 8 * 8 * 4},
        {"PARA(1,2,3,8,8,0.5,-1)", 0, 0, 0, 8, 8, 0, 8 * 8},
        {"PARA(1,2,3,8,8,0.5,1e30)", 0, 0, 0, 8, 8, 0, 8 * 8},
    };
    for (const Case& c : cases) {
        const std::string reply = send(c.message);
        ASSERT_EQ(reply.size(), c.bytes) << c.message;
        const std::string line = server->nextLine();
        EXPECT_EQ(line.rfind("Create DRR image succeed: [", 0), 0u) << line;
        // Byte-per-pixel replies, such as the flags -1 and 1e30 below, carry no floats to read
        // back; only their length is checked.
        if (c.bytes != static_cast<size_t>(c.width) * c.height * 4) continue;
        const std::vector<float> v = asFloats(reply);
        EXPECT_EQ(v[0], c.rx) << c.message;
        EXPECT_EQ(v[1], c.ry) << c.message;
        EXPECT_EQ(v[2], c.rz) << c.message;
        EXPECT_EQ(v[3], static_cast<float>(c.width)) << c.message;
        EXPECT_EQ(v[4], static_cast<float>(c.height)) << c.message;
        EXPECT_EQ(v[5], c.threshold) << c.message;
    }
}

TEST_F(ServerProtocol, SuccessLineShowsTheParametersAndTheTime) {
    send("CT(series)");
    server->nextLine();
    send("PARA(1,2.5,-3,16,8,0.25,0)");
    const std::string line = server->nextLine();
    // Floats print with six decimals, width and height as integers, then the render time in
    // seconds, possibly in exponent form.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(Create DRR image succeed: \[1\.000000, 2\.500000, -3\.000000, 16, 8, 0\.250000\] , )"
                         R"(time :\d+(\.\d+)?(e-?\d+)?s)")))
        << line;
}

TEST_F(ServerProtocol, InvalidParaParametersAreRejectedBeforeAnyWork) {
    send("CT(series)");
    server->nextLine();
    const char* rejected[] = {
        "PARA(0,0,0,abc,64,0,0)",       // dx is not a number: 0
        "PARA(0,0,0,0,64,0,0)",         // dx 0
        "PARA(0,0,0,64,-5,0,0)",        // dy below 0
        "PARA(0,0,0,0.5,64,0,0)",       // dx truncates to 0
        "PARA(0,0,0,nan,64,0,0)",       // dx NaN
        "PARA(0,0,0,64,inf,0,1)",       // dy infinite
        "PARA(0,0,0,64,64,0,nan)",      // flag NaN
        "PARA(0,0,0,30000,30000,0,0)",  // 3.6 GB: beyond a 32-bit byte count
        "PARA(0,0,0,50000,50000,0,1)",  // 2.5 GB of bytes
        "PARA(0,0,0,30000,30000,0,1)",  // 900 million pixels: above the 64 Mi limit
        "PARA(0,0,0,8,8,-999,0)",       // the renderer throws
        "PARA(",                        // no fields at all: the bracket is the dropped byte
        "PARA()",
    };
    // Each rejection replies with nothing and prints the same single console line, whichever check
    // failed.
    for (const char* message : rejected) {
        EXPECT_EQ(send(message), "") << message;
        EXPECT_EQ(server->nextLine(), "Failed to generate DRR, please check your parameters.") << message;
    }
    // A sound request right after the rejected ones is served.
    EXPECT_EQ(send("PARA(0,0,0,16,8,0.5,0)").size(), 512u);
    EXPECT_EQ(server->nextLine().rfind("Create DRR image succeed:", 0), 0u);
}

// Only the exact, case-sensitive prefixes CT( and PARA( are handled. Anything else still prints
// its accept line, which send consumes, and nothing more.
TEST_F(ServerProtocol, UnrecognisedMessagesGetNoReplyAndNoConsoleLine) {
    const char* ignored[] = {"ct(series01)", "CX(series01)", "CT series01", "Hello world", "PARA[1,2,3,4,5,6,7]",
                             "para(0,0,0,8,8,0,0)", "PART(0,0,0,8,8,0,0)"};
    for (const char* message : ignored) {
        EXPECT_EQ(send(message), "") << message;
    }
    // The next line after those accepts is the next client's accept.
    expectServing();
}

// The server takes at most 1023 bytes, so the closing bracket never reaches it; the cut text is
// still handled.
TEST_F(ServerProtocol, LongMessageIsCutTo1023Bytes) {
    const std::string folder(2000, 'a');
    EXPECT_EQ(send("CT(" + folder + ")"), ctReply);
    // 1023 bytes arrive; "CT(" and the last byte go: 1019 bytes of folder.
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'" + std::string(1019, 'a') + "'");
    expectServing();
}

// Three clients close early: two at once and one after a three-byte CT( piece. Each leaves only
// its accept line.
TEST_F(ServerProtocol, ClientThatClosesBeforeSendingDoesNotStopTheServer) {
    for (int i = 0; i < 3; ++i) {
        const int s = connectTo(port);
        ASSERT_GE(s, 0);
        if (i == 1) ::send(s, "CT(", 3, MSG_NOSIGNAL);  // a short piece, then gone: no command is that short
        ::close(s);
        EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
    }
    expectServing();
}

// Pieces arrive 200 ms apart, and the server waits for the closing bracket before handling. Had it
// handled the first piece, dropping its last byte would have lost the flag 1 and given a float
// reply of 64 x 64 x 4 bytes.
TEST_F(ServerProtocol, SplitMessagesAreAssembledUntilTheirClosingBracket) {
    send("CT(series)");
    server->nextLine();
    struct Case {
        std::vector<std::string> pieces;
        size_t replyBytes;
    } cases[] = {
        {{"PARA(0,0,0,64,64,0,1", ")"}, 64 * 64},  // the dropped byte is the bracket, not the flag
        {{"PA", "RA(0,0,0,", "8,8,0,0)"}, 8 * 8 * 4},
        {{"CT(", "series02)"}, 24},
    };
    for (const Case& c : cases) {
        const int s = connectTo(port);
        ASSERT_GE(s, 0);
        // Disables Nagle's algorithm so each piece leaves as its own segment.
        const int on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        for (const std::string& piece : c.pieces) {
            ::send(s, piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(readUntilClosed(s, 10s).size(), c.replyBytes) << c.pieces[0];
        ::close(s);
        EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
        // The command's own result line.
        server->nextLine();
    }
    expectServing();
}

TEST_F(ServerProtocol, TrailingInputDoesNotCutTheReplyShort) {
    send("CT(series)");
    server->nextLine();
    // Bytes after the message stay unread until the reply is out; closing then
    // must not reset the connection under the reply.
    const std::string message = "PARA(0,0,0,16,46341,0,0)" + std::string(1100, ' ');
    // 16 x 46341 x 4 = 2 965 824 bytes, far more than a socket buffer holds, and the trailing
    // spaces take the message past 1023 bytes. Four tries give a timing-dependent reset more
    // chances to show.
    for (int i = 0; i < 4; ++i) {
        const int s = connectTo(port);
        ASSERT_GE(s, 0);
        ::send(s, message.data(), message.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(300ms);  // the reply is sent before the client reads
        EXPECT_EQ(readUntilClosed(s, 30s).size(), 16u * 46341 * 4) << "try " << i;
        ::close(s);
        server->nextLine();
        server->nextLine();
    }
}

TEST_F(ServerProtocol, OneMessagePerConnectionThenTheServerCloses) {
    const int s = connectTo(port);
    ASSERT_GE(s, 0);
    ::send(s, "CT(first)", 9, MSG_NOSIGNAL);
    EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'first'");
    ::send(s, "CT(second)", 10, MSG_NOSIGNAL);  // never handled
    bool timedOut = true;
    // The connection must close with only the first reply, before the 10 s wait runs out.
    EXPECT_EQ(readUntilClosed(s, 10s, &timedOut), ctReply);
    EXPECT_FALSE(timedOut) << "the server kept the finished connection open";
    ::close(s);
    expectServing();
}

// Four idle connections and one that sends an unfinished CT(partial must not delay a fifth client,
// which is served in under 5 s.
TEST_F(ServerProtocol, SilentClientsDoNotDelayOthersAndAreGivenUpAfterTenSeconds) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(connectTo(port));
        ASSERT_GE(silent.back(), 0);
        EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
    }
    // Neither closed nor complete: what has come is handled when the allowance ends.
    const int partial = connectTo(port);
    ::send(partial, "CT(partial", 10, MSG_NOSIGNAL);
    EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);

    EXPECT_EQ(send("CT(served-at-once)"), ctReply);
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'served-at-once'");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    for (const int s : silent) {
        bool timedOut = true;
        // Idle connections are closed with no reply.
        EXPECT_EQ(readUntilClosed(s, 20s, &timedOut), "");
        EXPECT_FALSE(timedOut) << "an idle connection was not given up";
        ::close(s);
    }
    EXPECT_EQ(readUntilClosed(partial, 20s), ctReply);
    // Handled as received, minus its last byte: "partial" loses its l.
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'partia'");
    // The partial message waits out the ten-second allowance, so at least 9 s pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    ::close(partial);
}

TEST_F(ServerProtocol, BurstsOfClientsAreAllServed) {
    send("CT(series)");
    server->nextLine();
    // 16 clients at once, each request taking 0.1 s: all queue and all are served.
    std::vector<std::thread> clients;
    std::vector<size_t> sizes(16, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&, i] { sizes[i] = exchange(port, "PARA(0,0,0,64,64,-100,1)", 30s).size(); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sizes[i], 64u * 64) << "client " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(server->lineStartingWith("Create DRR image succeed").empty());
}

TEST_F(ServerProtocol, ClientGoneBeforeTheReplyDoesNotStopTheServer) {
    send("CT(series)");
    server->nextLine();
    // A 64 MB reply to a client that resets the connection at once.
    const int s = connectTo(port);
    ASSERT_GE(s, 0);
    const std::string message = "PARA(0,0,0,4096,4096,0,0)";
    ::send(s, message.data(), message.size(), MSG_NOSIGNAL);
    // Linger on with a zero timeout makes close reset the connection rather than shut it down
    // normally, so the server's writes of the 4096 x 4096 x 4 = 67 108 864-byte reply fail.
    linger reset{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(s);
    EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
    server->nextLine();  // whatever the render reports
    expectServing();
}

TEST_F(ServerProtocol, SlowReaderHoldsNoOneAndItsReplyHasADeadline) {
    send("CT(series)");
    server->nextLine();
    const int s = connectTo(port);
    ASSERT_GE(s, 0);
    // A 4096-byte receive buffer, and a reader that takes 1 KiB every 2 s, keep the 1024 x 1024 x
    // 4 = 4 194 304-byte reply from draining.
    const int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string message = "PARA(0,0,0,1024,1024,0,0)";  // 4 MB: 10 s plus 4 s to send it
    ::send(s, message.data(), message.size(), MSG_NOSIGNAL);
    EXPECT_EQ(server->nextLine().rfind("Accepted client:", 0), 0u);
    std::atomic<bool> reading{true};
    std::thread slowReader([&] {
        char chunk[1024];
        while (reading && ::recv(s, chunk, sizeof(chunk), 0) > 0) std::this_thread::sleep_for(2s);
    });
    // Others are served meanwhile.
    const auto start = std::chrono::steady_clock::now();
    expectServing();
    // The stalled reply must not hold up other clients.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The reply is given up as a whole, however the client keeps trickling.
    EXPECT_EQ(server->lineStartingWith("Failed to generate DRR", 40s),
              "Failed to generate DRR, please check your parameters.");
    // The failure arrives within 25 s of start, so the deadline covers the whole reply rather than
    // each write.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    // Stops the loop; shutdown wakes a blocked recv so the thread can be joined.
    reading = false;
    ::shutdown(s, SHUT_RDWR);
    slowReader.join();
    ::close(s);
}

TEST_F(ServerProtocol, FolderPathsReachTheConsoleWithControlBytesEscaped) {
    EXPECT_EQ(send("CT(evil\nCreate DRR image succeed: forged\r\x1b[2J)"), ctReply);
    // Newline, carriage return and escape show as lowercase \xHH, so the path stays on its one
    // console line.
    EXPECT_EQ(server->nextLine(), "CT imported successfully :'evil\\x0aCreate DRR image succeed: forged\\x0d\\x1b[2J'");
    expectServing();
}

class LimitedServer : public ::testing::Test {};

// With --max-pixels 100, 10 x 10 = 100 pixels is still served and 10 x 11 = 110 is rejected, so
// the limit is inclusive.
TEST_F(LimitedServer, MaxPixelsOptionBoundsTheImageSize) {
    const uint16_t port = freePort();
    ServerProcess server(DRR_TEST_DOUBLE_SERVER, {"--port", std::to_string(port), "--max-pixels", "100"}, port);
    ASSERT_FALSE(server.lineStartingWith("No GPU in use").empty());
    exchange(port, "CT(series)");
    server.lineStartingWith("CT imported");
    EXPECT_EQ(exchange(port, "PARA(0,0,0,10,10,0,1)").size(), 100u);
    EXPECT_EQ(exchange(port, "PARA(0,0,0,10,11,0,1)").size(), 0u);
    EXPECT_EQ(server.lineStartingWith("Failed"), "Failed to generate DRR, please check your parameters.");
}

}  // namespace

// The real executables over TCP on their fixed port 5150.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "box_phantom.h"
#include "image_measures.h"
#include "server_process.h"
#include "synthetic_ct_series.h"
#include "temporary_folder.h"

namespace {

// Both server builds always listen on this port, so the tests here cannot run side by side on one
// machine.
constexpr uint16_t serverPort = 5150;
// The 79-asterisk rule that opens and closes the start-up banner.
const std::string rule(79, '*');

// Checks the twelve banner lines at the start of the console.
void expectBanner(ServerProcess& server) {
    EXPECT_EQ(server.nextLine(), rule);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(server.nextLine().empty());
    EXPECT_EQ(server.nextLine(), rule);
}

class CpuServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is started with the arguments "ignored" and "--verbose"; every test then
        // reads its console lines strictly in order.
        server = std::make_unique<ServerProcess>(DRR_SERVER_CPU, std::vector<std::string>{"ignored", "--verbose"},
                                                 serverPort);
        expectBanner(*server);
        // After the banner the CPU build reports its thread count, which varies by machine and so
        // is matched only as digits.
        const std::string line = server->nextLine();
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(No GPU in use: DRRs are rendered on the CPU with \d+ threads\.)")))
            << line;
    }

    std::string send(const std::string& message) {
        std::string reply = exchange(serverPort, message);
        EXPECT_EQ(server->nextLine().rfind("Accepted client:127.0.0.1:", 0), 0u);
        return reply;
    }

    void loadBox() {
        folder = makeTemporaryFolder("e2e-box");
        writeSyntheticCtSeries(folder, boxPhantom());
        // A CT command answers with a text reply, then logs a read time (plain or exponent
        // notation) and a success line that quotes the folder.
        ASSERT_EQ(send("CT(" + folder + ")"), "ct imported successfully");
        EXPECT_TRUE(std::regex_match(server->nextLine(), std::regex(R"(readfile time:\d+(\.\d+)?(e-?\d+)?s)")));
        EXPECT_EQ(server->nextLine(), "CT imported successfully :'" + folder + "'");
    }

    std::unique_ptr<ServerProcess> server;
    std::string folder;
};

TEST_F(CpuServer, RendersTheLoadedPhantomInBothPixelTypes) {
    loadBox();
    const int w = 128, h = 96;
    // PARA takes three angles, width, height, threshold and a flag: 0 gives floats, so 128 x 96 x
    // 4 = 49152 bytes.
    const std::string f = send("PARA(0,0,0,128,96,0,0)");
    ASSERT_EQ(f.size(), static_cast<size_t>(w * h * 4));
    EXPECT_TRUE(std::regex_match(
        server->nextLine(),
        std::regex(R"(Create DRR image succeed: \[0\.000000, 0\.000000, 0\.000000, 128, 96, 0\.000000\] , time :[0-9.e-]+s)")));
    std::vector<float> pixels(w * h);
    std::memcpy(pixels.data(), f.data(), f.size());
    EXPECT_LT(pixels[(h / 2) * w + w / 2], 10.0f);
    EXPECT_EQ(pixels[0], 255.0f);
    const DarkExtent fe = darkExtent(pixels.data(), w, h, 128.0f);
    EXPECT_NEAR(fe.columns, 8 / 0.3125, 2.0);
    EXPECT_NEAR(fe.rows, 16 / 0.3125, 2.0);

    // Flag 1 gives one byte per pixel: 12288 bytes for the same pose.
    const std::string u = send("PARA(0,0,0,128,96,0,1)");
    ASSERT_EQ(u.size(), static_cast<size_t>(w * h));
    EXPECT_EQ(server->nextLine().rfind("Create DRR image succeed: [", 0), 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(u.data());
    EXPECT_EQ(bytes[0], 255);
    const DarkExtent ue = darkExtent(bytes, w, h, 128.0f);
    EXPECT_NEAR(ue.columns, 16 / 0.3125, 2.0);
    EXPECT_NEAR(ue.rows, 8 / 0.3125, 2.0);

    // 512 x 512 x 4 = 1048576 and 512 x 512 = 262144 bytes; the following nextLine calls consume
    // each success line.
    EXPECT_EQ(send("PARA(0,0,0,512,512,0,0)").size(), 1048576u);
    server->nextLine();
    EXPECT_EQ(send("PARA(0,0,0,512,512,0,1)").size(), 262144u);
    server->nextLine();
}

// Before any CT is loaded a PARA gets an empty reply and only a log line.
TEST_F(CpuServer, ParaBeforeAnyCtAndAfterAFailedCtSendsNothing) {
    EXPECT_EQ(send("PARA(0,0,0,64,64,0,0)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to generate DRR, no CT sequence is loaded.");
    loadBox();
    EXPECT_EQ(send("PARA(0,0,0,64,64,0,1)").size(), 4096u);
    server->nextLine();
    const std::string missing = folder + "/no-such-folder";
    // A failed CT load also drops the volume loaded before it: the next PARA is refused as if
    // nothing were loaded, and an empty folder fails the same way.
    EXPECT_EQ(send("CT(" + missing + ")"), "");
    EXPECT_EQ(server->nextLine(), "Failed to load the CT sequence");
    EXPECT_EQ(send("PARA(0,0,0,64,64,0,1)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to generate DRR, no CT sequence is loaded.");
    const std::string empty = makeTemporaryFolder("e2e-empty");
    EXPECT_EQ(send("CT(" + empty + ")"), "");
    EXPECT_EQ(server->nextLine(), "Failed to load the CT sequence");
}

TEST_F(CpuServer, RequestsTheRendererRefusesGetNoReply) {
    loadBox();
    // A zero width gets an empty reply; the 64 x 64 float request after it (16384 bytes) shows the
    // server keeps serving.
    EXPECT_EQ(send("PARA(0,0,0,0,64,0,0)"), "");
    EXPECT_EQ(server->nextLine(), "Failed to generate DRR, please check your parameters.");
    EXPECT_EQ(send("PARA(0,0,0,64,64,0,0)").size(), 16384u);
}

// The GPU build, where it was made. Without an NVIDIA adapter it shows the help
// text, says so and ends with exit code 0; where the adapters cannot be listed it
// names the failed step and serves anyway.
TEST(GpuServer, StartsOnlyWithAnNvidiaAdapterOrAFailedAdapterQuery) {
    const std::string gpuServer = DRR_SERVER_GPU;
    // Skipped when the build made no GPU server.
    if (gpuServer.empty() || !std::filesystem::exists(gpuServer)) GTEST_SKIP() << "no CUDA compiler: no GPU build";
    // Runs the DRR_HAS_NVIDIA_GPU helper with its output discarded; exit 0 means an adapter was
    // found, 1 means none, and any other code means the query itself failed.
    const int status = std::system(("'" + std::string(DRR_HAS_NVIDIA_GPU) + "' > /dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const int found = WEXITSTATUS(status);
    if (found == 0) GTEST_SKIP() << "this machine has an NVIDIA adapter";
    ServerProcess server(gpuServer, {}, serverPort);
    expectBanner(server);
    if (found == 1) {
        EXPECT_EQ(server.nextLine(), "Sorry, Your device doesn't have GPU!");
        // With no adapter the server must stop on its own, with exit code 0.
        EXPECT_EQ(server.waitForExit(), 0);
    } else {
        EXPECT_NE(server.nextLine().find("Error code = 0x"), std::string::npos);
        // It serves: a PARA with no volume is answered with nothing, and logged.
        EXPECT_EQ(exchange(serverPort, "PARA(0,0,0,8,8,0,0)"), "");
        EXPECT_EQ(server.nextLine().rfind("Accepted client:", 0), 0u);
        EXPECT_EQ(server.nextLine(), "Failed to generate DRR, no CT sequence is loaded.");
    }
}

}  // namespace

/*
 * Tests hasNvidiaGpu, which runs a supplied controller query and reports a match when a returned
 * description starts with the uppercase prefix NVID; otherwise it writes an apology line to the
 * given stream. A query that throws ControllerQueryError is reported with its hexadecimal code and
 * still counts as a match, so startup goes on. A last test reads the real PCI display controllers
 * and is skipped where that listing throws.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gpu_check.h"

namespace {

struct ListCase {
    std::vector<std::string> controllers;
    bool expected;
};

class GpuCheckOnControllerLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(GpuCheckOnControllerLists, FindsAnNvidiaDescriptionOrSaysSorry) {
    const ListCase& c = GetParam();
    // Counts runs of the query lambda; the check must call it exactly once per use.
    int calls = 0;
    std::ostringstream out;
    const bool found = hasNvidiaGpu(
        [&] {
            ++calls;
            return c.controllers;
        },
        out);
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(calls, 1);
    // A match writes nothing at all; no match writes the apology with its newline.
    EXPECT_EQ(out.str(), c.expected ? "" : "Sorry, Your device doesn't have GPU!\n");
}

// Per these cases a match needs NVID at the very start of an entry, in that case. List order does
// not matter. A leading space, other capitalisation, the three-byte NVI, an empty entry or an
// empty list give no match.
INSTANTIATE_TEST_SUITE_P(
    Lists, GpuCheckOnControllerLists,
    ::testing::Values(
        ListCase{{"NVIDIA Corporation TU104GL [Tesla T4]"}, true},
        ListCase{{"Matrox Electronics Systems Ltd. G200eR2", "NVIDIA Corporation GA100 [A100 PCIe 40GB]"}, true},
        ListCase{{"NVIDIA Corporation GA100 [A100 PCIe 40GB]", "Matrox Electronics Systems Ltd. G200eR2"}, true},
        ListCase{{"NVID"}, true},
        ListCase{{"nVidia Corporation Device 1eb8"}, false},
        ListCase{{"Nvidia Corporation Device 1eb8"}, false},
        ListCase{{"nvidia"}, false},
        ListCase{{"NVI"}, false},
        ListCase{{""}, false},
        ListCase{{" NVIDIA Corporation"}, false},
        ListCase{{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21", "Intel Corporation UHD Graphics 630"}, false},
        ListCase{{}, false}));

TEST(GpuCheck, FailedQueryNamesTheStepWithItsCodeAndLetsTheServerStart) {
    std::ostringstream out;
    const bool found = hasNvidiaGpu(
        []() -> std::vector<std::string> { throw ControllerQueryError("Could not connect. ", 0x80041003u); }, out);
    EXPECT_TRUE(found);
    // The message is written as given, then the code in lowercase hex with no padding, as 0xd for
    // 13 below.
    EXPECT_EQ(out.str(), "Could not connect. Error code = 0x80041003\n");

    std::ostringstream small;
    EXPECT_TRUE(hasNvidiaGpu([]() -> std::vector<std::string> { throw ControllerQueryError("Failed to scan the PCI bus. ", 0xd); },
                             small));
    EXPECT_EQ(small.str(), "Failed to scan the PCI bus. Error code = 0xd\n");
}

TEST(GpuCheck, PciListingDescribesDisplayControllersByVendorAndDevice) {
    // Whatever this machine has: each entry is "<vendor> <device>", never empty.
    std::vector<std::string> controllers;
    try {
        controllers = listPciVideoControllers();
    } catch (const ControllerQueryError& e) {
        // Machines without PCI access skip rather than fail.
        GTEST_SKIP() << "no PCI access here: " << e.what();
    }
    for (const auto& description : controllers) {
        EXPECT_FALSE(description.empty());
        EXPECT_NE(description.find(' '), std::string::npos) << description;
    }
}

}  // namespace

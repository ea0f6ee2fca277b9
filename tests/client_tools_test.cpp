// The user tools: image files, drr-client against stand-in servers, and drr-phantom.
#include <gtest/gtest.h>
#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageIOFactory.h>
#include <itkImageSeriesReader.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "body_phantom.h"
#include "drr_image_file.h"
#include "server_process.h"
#include "stand_in_server.h"
#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;

// The result of one drr-client run; exitCode is -1 when the process did not exit normally, for
// example when a signal ended it.
struct ToolRun {
    int exitCode;
    std::string output;  // stdout and stderr
};

// Runs the binary named by DRR_CLIENT through the shell with stderr folded into stdout, reads
// until end of file, and only then lets pclose collect the status.
ToolRun run(const std::string& arguments) {
    const std::string command = std::string(DRR_CLIENT) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    // fread returns 0 at end of file or on error, which ends the loop.
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Copies each float as its four bytes in host byte order, which gives the raw pixel bytes of a
// float image.
std::vector<char> floatPixels(const std::vector<float>& values) {
    std::vector<char> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// ---------------------------------------------------------------------------
// Image files

struct Format {
    const char* extension;
    bool keepsFloat;    // float32 pixels stay float32
    bool keepsSpacing;  // the pixel spacing is stored
};

// Lets googletest print a parameter as its extension in failure messages.
void PrintTo(const Format& f, std::ostream* os) { *os << f.extension; }

class ImageFiles : public ::testing::TestWithParam<Format> {};

TEST_P(ImageFiles, ReadBackThroughItkWithSizePixelTypeAndSpacing) {
    const Format f = GetParam();
    const std::string folder = makeTemporaryFolder("formats");
    const int width = 5, height = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fifteen values fill a 5 by 3 image; the last pixel is NaN to show how each format stores it.
    const std::vector<float> values = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, nan};
    std::vector<char> bytes(15);
    // The same image as unsigned char: 0, 10, ..., 140.
    for (int k = 0; k < 15; ++k) bytes[k] = static_cast<char>(k * 10);

    for (const bool isFloat : {true, false}) {
        const std::string path = folder + "/drr" + (isFloat ? "_f" : "_u") + f.extension;
        writeDrrImage(path, isFloat ? floatPixels(values) : bytes, width, height, isFloat);
        auto io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
        ASSERT_TRUE(io) << path;
        io->SetFileName(path);
        io->ReadImageInformation();
        EXPECT_EQ(io->GetDimensions(0), 5u) << path;
        EXPECT_EQ(io->GetDimensions(1), 3u) << path;
        // A float image comes back as float only where the format keeps float32; PNG stores it as
        // unsigned char.
        const bool floatOut = isFloat && f.keepsFloat;
        EXPECT_EQ(io->GetComponentType(), floatOut ? itk::IOComponentEnum::FLOAT : itk::IOComponentEnum::UCHAR)
            << path;
        if (f.keepsSpacing) {
            EXPECT_NEAR(io->GetSpacing(0), 0.3125, 1e-6) << path;
            EXPECT_NEAR(io->GetSpacing(1), 0.3125, 1e-6) << path;
        }
        // The pixels, row-major as on the wire.
        using Image = itk::Image<float, 2>;
        // Every file is read as float pixels, so byte files and float files are compared by the
        // same code.
        auto reader = itk::ImageFileReader<Image>::New();
        reader->SetFileName(path);
        reader->Update();
        const float* p = reader->GetOutput()->GetBufferPointer();
        if (floatOut) {
            for (int k = 0; k < 14; ++k) EXPECT_EQ(p[k], values[k]) << path;
            EXPECT_TRUE(std::isnan(p[14])) << path;
        } else if (isFloat) {
            // Mapped over the finite range 10..140, NaN as 0.
            EXPECT_EQ(p[0], 0.0f);
            EXPECT_EQ(p[13], 255.0f);
            // The finite values 10..140 map linearly onto 0..255. Pixel 6 holds 70, so (70 - 10) /
            // 130 * 255 = 117.7, which rounds to 118.
            EXPECT_EQ(p[6], std::round(60.0f / 130 * 255));
            EXPECT_EQ(p[14], 0.0f);
        } else {
            for (int k = 0; k < 15; ++k) EXPECT_EQ(p[k], k * 10.0f) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Extensions, ImageFiles,
                         ::testing::Values(Format{".png", false, false}, Format{".tif", true, true},
                                           Format{".tiff", true, true}, Format{".mha", true, true},
                                           Format{".mhd", true, true}, Format{".nrrd", true, true}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             // Names each instance after its extension without the dot, such as
                             // png or tif, because test names may not contain '.'.
                             return std::string(info.param.extension + 1);
                         });

TEST(ImageFilesRaw, KeepTheBytesAsReceivedAndRefuseUnknownExtensions) {
    const std::string folder = makeTemporaryFolder("raw");
    const std::vector<char> bytes = floatPixels({1.5f, -2, 3, 4});
    // A .raw file is expected to hold the 16 pixel bytes exactly as given, float pixels included.
    writeDrrImage(folder + "/a.raw", bytes, 2, 2, true);
    std::ifstream in(folder + "/a.raw", std::ios::binary);
    const std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
    EXPECT_THROW(writeDrrImage(folder + "/a.jpg", bytes, 2, 2, true), std::invalid_argument);
    // 3 by 2 float pixels need 24 bytes but only 16 are given, so this mismatch is expected to
    // throw as well.
    EXPECT_THROW(writeDrrImage(folder + "/b.png", bytes, 3, 2, true), std::invalid_argument);
    // A refused write must leave no file behind.
    EXPECT_FALSE(fs::exists(folder + "/a.jpg"));
    EXPECT_FALSE(fs::exists(folder + "/b.png"));
}

// ---------------------------------------------------------------------------
// drr-client against stand-in servers

TEST(DrrClient, RendersOneImageFromTheExactReply) {
    std::string received;
    StandInServer server([&](const std::string& m) {
        received = m;
        return std::string(4 * 2, '\x07');
    });
    // The output goes into a sub folder that the test itself does not create.
    const std::string out = makeTemporaryFolder("render") + "/sub/one.raw";
    const ToolRun r = run("--port " + std::to_string(server.port()) +
                      " render --rotation 1.5 0 -3 --size 4 2 --bytes --threshold -500 -o " + out);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // --bytes goes out as flag 1, and each number is written as short as it is: 1.5, 0, -3.
    EXPECT_EQ(received, "PARA(1.5,0,-3,4,2,-500,1)");
    EXPECT_EQ(fs::file_size(out), 8u);
}

TEST(DrrClient, FailuresExitWithOneAClearMessageAndNoFile) {
    // One server answers nothing and one answers 10 bytes, two different ways for a request to
    // fail.
    StandInServer empty([](const std::string&) { return std::string(); });
    StandInServer shortReply([](const std::string&) { return std::string(10, 'x'); });
    const std::string folder = makeTemporaryFolder("client-failures");
    // Without --bytes a 4 by 4 image is float, so it needs 64 bytes, which the 10-byte reply
    // cannot fill.
    struct Case {
        int port;
        const char* expected;
    } cases[] = {
        {freePort(), "no DRR server at 127.0.0.1:"},
        {empty.port(), "no reply: the server refused the request"},
        {shortReply.port(), "the reply has 10 bytes, the image needs 64"},
    };
    for (const Case& c : cases) {
        const std::string out = folder + "/drr.png";
        const ToolRun r = run("--port " + std::to_string(c.port) + " render --rotation 0 0 0 --size 4 4 -o " + out);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        // No failure may leave a partial or empty image file.
        EXPECT_FALSE(fs::exists(out)) << c.expected;
    }
    // The CT command: the 24-byte reply is success, anything else is not.
    StandInServer loads([](const std::string& m) {
        // Only this exact 24-byte text counts as success; an empty reply is a refusal.
        return m == "CT(/data/ok)" ? std::string("ct imported successfully") : std::string();
    });
    EXPECT_EQ(run("--port " + std::to_string(loads.port()) + " load /data/ok").exitCode, 0);
    const ToolRun refused = run("--port " + std::to_string(loads.port()) + " load /data/bad");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("could not load '/data/bad'"), std::string::npos) << refused.output;
    // Nothing listening is also a failure with exit code 1.
    EXPECT_EQ(run("--port " + std::to_string(freePort()) + " load /data/ok").exitCode, 1);
    // A wrong command line is told apart from a failed request.
    EXPECT_EQ(run("render --rotation 0 0 --size 4 4 -o x.png").exitCode, 2);
    EXPECT_EQ(run("render --rotation 0 0 0 --size 4 4 -o x.jpg").exitCode, 2);
}

TEST(DrrClient, BatchReportsAndSkipsFailedPosesAndGoesOn) {
    // Refuses the pose with rz = 13, answers every other one in full.
    StandInServer server([](const std::string& m) {
        // Only the pose with rz = 13 is sent with ",13," inside its PARA text.
        if (m.find(",13,") != std::string::npos) return std::string();
        return std::string(3 * 2, '\x10');
    });
    const std::string folder = makeTemporaryFolder("batch");
    {
        std::ofstream poses(folder + "/poses.csv");
        poses << "rx,ry,rz\n# a comment\n0,0,0\n\n10,20,13\n1,2,x\n30,0,90\n";
    }
    const ToolRun r = run("--port " + std::to_string(server.port()) + " batch --poses " + folder +
                      "/poses.csv --size 3 2 --bytes -o " + folder + "/out/drr_{:03d}.png");
    // One failed pose makes the whole run exit with 1, yet the other poses are still written.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(fs::exists(folder + "/out/drr_000.png"));
    // Pose 1 was refused and pose 2 never parsed, so neither has a file; {:03d} pads the index to
    // three digits.
    EXPECT_FALSE(fs::exists(folder + "/out/drr_001.png"));
    EXPECT_FALSE(fs::exists(folder + "/out/drr_002.png"));
    EXPECT_TRUE(fs::exists(folder + "/out/drr_003.png"));
    EXPECT_NE(r.output.find("pose 1 (line 5): no reply"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("pose 2 (line 6): 'x' is not a number"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("rendered 2 of 4 poses, 2 failed"), std::string::npos) << r.output;
    // Only three messages arrive, because the unparsable pose 2 is never sent.
    EXPECT_EQ(server.messages(), 3);

    // Without a placeholder the index goes before the extension.
    const ToolRun plain = run("--port " + std::to_string(server.port()) + " batch --poses " + folder +
                          "/poses.csv --size 3 2 --bytes -o " + folder + "/plain/img.raw");
    // Without a placeholder the index is padded to five digits, so pose 3 gives img_00003.raw.
    EXPECT_TRUE(fs::exists(folder + "/plain/img_00003.raw")) << plain.output;
}

// ---------------------------------------------------------------------------
// drr-phantom

TEST(DrrPhantom, WritesASeriesThatItkReadsBackWithPlausibleTissues) {
    const std::string folder = makeTemporaryFolder("phantom");
    // 64 by 48 by 40 voxels, with a spacing of 6.25, 8 and 10 along x, y and z.
    const std::string command = std::string(DRR_PHANTOM) + " " + folder + " --size 64 48 40 --spacing 6.25 8 10";
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto names = itk::GDCMSeriesFileNames::New();
    names->SetDirectory(folder);
    // The written files must form exactly one DICOM series.
    ASSERT_EQ(names->GetSeriesUIDs().size(), 1u);
    using Volume = itk::Image<float, 3>;
    auto reader = itk::ImageSeriesReader<Volume>::New();
    // GDCM reads the DICOM files, and the series reader stacks the slices in the order
    // GetInputFileNames returns them.
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(names->GetInputFileNames());
    reader->Update();
    const Volume* v = reader->GetOutput();
    const auto size = v->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 64u);
    EXPECT_EQ(size[1], 48u);
    EXPECT_EQ(size[2], 40u);
    EXPECT_NEAR(v->GetSpacing()[0], 6.25, 1e-6);
    EXPECT_NEAR(v->GetSpacing()[1], 8.0, 1e-6);
    EXPECT_NEAR(v->GetSpacing()[2], 10.0, 1e-6);

    // Looks up a voxel by its x, y, z index.
    auto hu = [&](long x, long y, long z) { return v->GetPixel({{x, y, z}}); };
    EXPECT_EQ(hu(0, 0, 0), -1000.0f);                                     // air in the corner
    // z = 5 lies in the lower slices, checked as abdomen, while z = 28 is checked as chest.
    EXPECT_EQ(hu(32, 24, 5), static_cast<float>(phantom_hu::softTissue));  // abdomen, centre
    EXPECT_EQ(hu(32 - 9, 23, 28), static_cast<float>(phantom_hu::lung));   // right lung, chest
    EXPECT_EQ(hu(32 + 9, 23, 28), static_cast<float>(phantom_hu::lung));   // left lung
    // Bone is bounded only from below: 80 or more at 6 voxels behind the centre in y.
    EXPECT_GE(hu(32, 24 + 6, 28), 80.0f);                                  // spine behind the centre

    // Share of each tissue over the whole volume.
    size_t air = 0, lung = 0, soft = 0, bone = 0;
    const float* p = v->GetBufferPointer();
    const size_t count = size[0] * size[1] * size[2];
    for (size_t k = 0; k < count; ++k) {
        // The bands are: up to -950 air, up to -500 lung, up to 100 soft tissue, and bone above
        // that.
        if (p[k] <= -950) ++air;
        else if (p[k] <= -500) ++lung;
        else if (p[k] <= 100) ++soft;
        else ++bone;
    }
    // The volume has 64 * 48 * 40 = 122880 voxels, so the bounds are more than 24576 air, more
    // than 6144 lung, more than 24576 soft tissue, and bone between 614 and 12288.
    EXPECT_GT(air, count / 5);
    EXPECT_GT(lung, count / 20);
    EXPECT_GT(soft, count / 5);
    EXPECT_GT(bone, count / 200);
    EXPECT_LT(bone, count / 10);
}

}  // namespace

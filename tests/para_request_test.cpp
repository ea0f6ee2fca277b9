/*
 * Tests parseParaValues, which splits the text of a PARA command at commas into exactly seven
 * floats. It also tests toParaRequest, which checks those values and derives width, height, output
 * type, reply size and threshold. Each field converts the way atof would: leading digits count and
 * trailing junk is ignored. Missing fields are 0 and extra ones are dropped.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "para_request.h"

namespace {

// The text between "PARA(" and the closing byte, as the server hands it over.
std::array<float, 7> parse(const std::string& fields) { return parseParaValues(fields.data(), fields.size()); }

TEST(ParaParsing, FieldsConvertLikeAtof) {
    struct Case {
        std::string text;
        std::array<float, 7> expected;
    } cases[] = {
        {"0,0,0,512,512,0,0", {0, 0, 0, 512, 512, 0, 0}},
        {"1,,3,64,64,0.5,0", {1, 0, 3, 64, 64, 0.5f, 0}},
        {" 1, 2, 3, 64, 64, 0.5, 0", {1, 2, 3, 64, 64, 0.5f, 0}},
        {"1,2,3,64,64,0.5,0)", {1, 2, 3, 64, 64, 0.5f, 0}},   // line end dropped, bracket kept
        {"1x,2.5e1,-3,64px,64,abc,1", {1, 25, -3, 64, 64, 0, 1}},
        {"1,2,3,8,8,0.5,0,99,98", {1, 2, 3, 8, 8, 0.5f, 0}},  // extra fields ignored
        {"1,2,3", {1, 2, 3, 0, 0, 0, 0}},                     // missing fields are 0
        {"", {0, 0, 0, 0, 0, 0, 0}},
        {"0.1,0,0,1,1,0,0", {0.1f, 0, 0, 1, 1, 0, 0}},         // nearest float32
    };
    // Traced: in "1x,2.5e1,-3,64px,64,abc,1" the fields give 1, 25, -3, 64, 64, 0 and 1, since
    // conversion stops at the first byte that cannot continue a number.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(ParaParsing, TextStopsAtAnEmbeddedNul) {
    const char text[] = {'1', ',', '2', '\0', '9', ',', '3'};
    // The second field is 2, NUL, 9; its conversion ends at the NUL, giving 2, and the comma after
    // it still opens a third field worth 3.
    EXPECT_EQ(parseParaValues(text, sizeof(text)), (std::array<float, 7>{1, 2, 3, 0, 0, 0, 0}));
}

TEST(ParaRequestCheck, TruncatesSizesAndSelectsThePixelType) {
    // Sizes truncate, 512.7 to 512 and 256.2 to 256; a float reply holds 4 bytes per pixel, 512 x
    // 256 x 4 = 524 288.
    const ParaRequest a = toParaRequest({1, 2, 3, 512.7f, 256.2f, 0.5f, 0.9f});
    EXPECT_EQ(a.width, 512);
    EXPECT_EQ(a.height, 256);
    EXPECT_TRUE(a.floatOutput);
    EXPECT_EQ(a.replyBytes, 512 * 256 * 4);
    EXPECT_EQ(a.threshold, 0.5f);

    struct FlagCase {
        float flag;
        bool floatOutput;
    } flags[] = {{0, true}, {-0.9f, true}, {0.9f, true}, {1, false}, {-1, false}, {2, false},
                 {1e30f, false}, {std::numeric_limits<float>::infinity(), false}};
    // Float output only when the flag truncates to 0, that is, lies strictly between -1 and 1. A
    // 10 x 10 image then needs 400 bytes, and otherwise 100 at one byte per pixel.
    for (const auto& f : flags) {
        const ParaRequest r = toParaRequest({0, 0, 0, 10, 10, 0, f.flag});
        EXPECT_EQ(r.floatOutput, f.floatOutput) << f.flag;
        EXPECT_EQ(r.replyBytes, f.floatOutput ? 400 : 100) << f.flag;
    }
}

TEST(ParaRequestCheck, RejectsSizesAndFlagsThatDescribeNoImage) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 7> rejected[] = {
        {0, 0, 0, 0, 64, 0, 0},          {0, 0, 0, 64, 0, 0, 0},       {0, 0, 0, -5, 64, 0, 0},
        {0, 0, 0, 0.99f, 64, 0, 0},      {0, 0, 0, nan, 64, 0, 0},     {0, 0, 0, 64, nan, 0, 1},
        {0, 0, 0, inf, 64, 0, 1},        {0, 0, 0, 64, 64, 0, nan},    {0, 0, 0, 3e9f, 1, 0, 1},
        {0, 0, 0, 23171, 23171, 0, 0},  // 2 147 534 564 bytes
        {0, 0, 0, 46341, 46341, 0, 1},  // 2 147 488 281 bytes
    };
    // Each of these throws: widths or heights below 1 after truncation, NaN or infinite sizes or
    // flag, and byte counts above 2 147 483 647, such as 23171 squared times 4 for float output.
    for (const auto& values : rejected) EXPECT_THROW(toParaRequest(values), std::invalid_argument) << values[3];

    // The largest replies that still fit a signed 32-bit byte count.
    EXPECT_EQ(toParaRequest({0, 0, 0, 23170, 23170, 0, 0}).replyBytes, 23170 * 23170 * 4);
    // 46340 squared is 2 147 395 600 bytes at one byte per pixel; 46341 squared already goes past
    // the limit.
    EXPECT_EQ(toParaRequest({0, 0, 0, 46340, 46340, 0, 1}).replyBytes, 46340 * 46340);
}

}  // namespace

/*
 * Checks the exact text printBanner writes, line by line, down to the leading and trailing spaces
 * such as those in " Help: ".
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "banner.h"

TEST(Banner, IsTwelveExactLinesBetweenTwo79CharacterRules) {
    std::ostringstream out;
    printBanner(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    // getline drops each newline, so a missing final newline would not show in lines; the last
    // check below covers that case.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string rule(79, '*');
    const std::vector<std::string> expected = {
        rule,
        " Please connect the socket.",
        " Help: ",
        " Send the message \"CT(__folder_path__)\" for loading a CT sequence.",
        "     Client will receive the message to inform if the operation is completed.",
        " Send the message \"PARA(rx,ry,rz,dx,dy,threshold,flag)\" for generating a DRR image.",
        "     rx,ry,rz(float) are the rotation angle for the DRR image.",
        "     dx,dy(int) are the width and height of the DRR image.",
        "     threshold(float) can filter the required pixels for DRR images.",
        "     flag(int) can decide the type of DRR array. 0 for float while 1 for unsigned char.",
        "     Client will receive a DRR array if the operation is completed.",
        rule,
    };
    EXPECT_EQ(lines, expected);
    // Pins the width of the rule directly, apart from the comparison with the built rule.
    EXPECT_EQ(lines.front().size(), 79u);
    EXPECT_EQ(out.str().back(), '\n');
}

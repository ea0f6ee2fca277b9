/*
 * Writes the start-up help to out: a rule of 79 asterisks, the lines describing the CT and PARA
 * messages and their fields, and the same rule again.
 */
#include "banner.h"

#include <string>

void printBanner(std::ostream& out) {
    const std::string rule(79, '*');
    const char* const lines[] = {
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
    };
    // std::endl flushes after each line, so the help shows at once even when output is buffered.
    out << rule << std::endl;
    for (const char* line : lines) out << line << std::endl;
    out << rule << std::endl;
}

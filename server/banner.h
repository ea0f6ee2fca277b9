#pragma once

#include <ostream>

// The help text shown at start-up.
void printBanner(std::ostream& out);

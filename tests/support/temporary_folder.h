// Folders for the files a test writes, removed when the test process ends.
#pragma once

#include <string>

// A fresh empty folder under the system's temporary directory.
std::string makeTemporaryFolder(const std::string& name);

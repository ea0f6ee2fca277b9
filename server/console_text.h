// Text from clients on the operator's console: control bytes are shown escaped
// (\x0a), so that no client can write lines of its own into the log.
#pragma once

#include <string>

std::string escapeControlBytes(const std::string& text);

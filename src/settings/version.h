// The version line, fixed when the program is built.
#pragma once

#include <string>

namespace doz::settings {

// "dozorovudid <version>, built on <build time>\n", for example
// "dozorovudid 1.7.2, built on 2026-12-15T12:00:00+0000\n".
std::string versionLine();

// The version alone, e.g. "1.7.2".
std::string versionNumber();

}  // namespace doz::settings

#include "settings/version.h"

#ifndef DOZ_VERSION
#error "DOZ_VERSION must be defined by the build"
#endif
#ifndef DOZ_BUILD_TIME
#error "DOZ_BUILD_TIME must be defined by the build"
#endif

namespace doz::settings {

std::string versionLine() {
  return std::string("dozorovudid ") + DOZ_VERSION + ", built on " + DOZ_BUILD_TIME + "\n";
}

std::string versionNumber() { return DOZ_VERSION; }

}  // namespace doz::settings

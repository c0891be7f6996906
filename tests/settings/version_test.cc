#include "settings/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace doz::settings {
namespace {

TEST(Version, LineCarriesVersionAndBuildTime) {
  const std::string line = versionLine();
  EXPECT_TRUE(std::regex_match(
      line, std::regex("dozorovudid [0-9]+\\.[0-9]+\\.[0-9]+, built on "
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+0000\n")))
      << line;
}

}  // namespace
}  // namespace doz::settings

#include "settings/version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace doz::settings {
namespace {

// Whether `text` matches `shape`, where 9 stands for any digit and every other byte for
// itself.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

TEST(Version, LineCarriesVersionAndBuildTime) {
  const std::string line = versionLine();
  const std::string prefix = "dozorovudid " DOZ_TEST_VERSION ", built on ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_TRUE(hasShape(line.substr(prefix.size()), "9999-99-99T99:99:99+0000\n")) << line;
}

}  // namespace
}  // namespace doz::settings

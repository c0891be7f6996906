// Runs -check in-process over a command line, for the tests of what the check says.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "settings/command_line.h"
#include "support/temp_dir.h"

namespace doz::test {

struct Checked {
  int status = -1;
  std::string out, err;
};

// Runs the check over `args` as a command line (after "dozorovudid -check"); "{file}" in an
// argument becomes the path of a configuration file holding `file`. A command line that does
// not parse fails the test and gives status -1.
inline Checked runCheck(std::vector<std::string> args, const std::string& file = "") {
  TempDir dir;
  const std::string path = dir.write("doz.toml", file);
  std::vector<const char*> argv{"dozorovudid", "-check"};
  for (std::string& a : args) {
    if (const size_t at = a.find("{file}"); at != std::string::npos) a.replace(at, 6, path);
    argv.push_back(a.c_str());
  }
  std::ostringstream usage;
  auto command_line =
      doz::settings::parseCommandLine(static_cast<int>(argv.size()), argv.data(), usage);
  EXPECT_TRUE(command_line.isOk()) << usage.str();
  if (!command_line.isOk()) return {};
  std::ostringstream out, err;
  Checked r;
  r.status = doz::app::runConfigCheck(*command_line, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace doz::test

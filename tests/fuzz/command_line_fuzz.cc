// Feeds arbitrary bytes to the settings readers: split at NUL bytes as the arguments of a
// command line, and whole as a duration text and as a TOML document.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/command_line.h"
#include "settings/config.h"
#include "settings/duration.h"
#include "settings/toml_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args{"dozorovudid"};
  size_t start = 0;
  for (;;) {
    const size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream discarded;
  (void)doz::settings::parseCommandLine(static_cast<int>(argv.size()), argv.data(), discarded);

  // A parsed duration's text form must read back to the same value.
  if (auto d = doz::settings::Duration::parse(input)) {
    auto back = doz::settings::Duration::parse(d->String());
    if (!back || back->ns != d->ns) std::abort();
  }

  doz::settings::Config config;
  (void)doz::settings::overlayToml(input, config);
  return 0;
}

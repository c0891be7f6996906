#include "settings/validate_config.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "settings/option_table.h"

namespace doz::settings {
namespace {

// Settings whose bytes are copied into a header, a URL or a protocol line.
constexpr std::string_view kWireFields[] = {
    "AccessWatchKey", "LogServiceURL",     "NatsURL",    "NatsUser",   "NatsPassword",
    "NatsQueue",      "DeadLetterSubject", "NatsStream", "RPCAddress",
};

constexpr bool wireFieldsAreStrings() {
  for (std::string_view field : kWireFields) {
    const int index = fieldIndex(field);
    if (index < 0 || typeOf(kSettings[static_cast<size_t>(index)]) != SettingType::String) {
      return false;
    }
  }
  return true;
}
static_assert(wireFieldsAreStrings(), "every checked field is a string setting of the table");

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

util::Status validateConfig(const Config& config) {
  for (std::string_view field : kWireFields) {
    const Setting& setting = *findField(field);
    std::string_view value;
    visitField(setting, config, [&](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) value = v;
    });
    for (unsigned char c : value) {
      if (!isControl(c)) continue;
      char found[8];
      std::snprintf(found, sizeof found, "\\x%02x", c);
      std::string message(setting.field);
      message += " (-";
      message.append(setting.option);
      message += ") must not contain control characters (found ";
      message += found;
      message += ')';
      return util::makeError(std::move(message));
    }
  }
  return {};
}

}  // namespace doz::settings

#include "settings/option_table.h"

#include "util/url_mask.h"

namespace doz::settings {
namespace {

// Compares one key character sequence with an ASCII field name under simple case
// folding. Field names are ASCII letters, so besides ASCII case the only characters that
// fold onto them are U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool equalFoldToField(std::string_view key, std::string_view field) {
  size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    const char lower_f = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    char c = key[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == lower_f) {
      ++k;
      continue;
    }
    if (lower_f == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
      continue;
    }
    if (lower_f == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
      continue;
    }
    return false;
  }
  return k == key.size();
}

}  // namespace

const Setting* findTomlKey(std::string_view key) {
  if (const Setting* exact = findField(key)) return exact;
  for (const Setting& s : kSettings) {
    if (!s.field.empty() && equalFoldToField(key, s.field)) return &s;
  }
  return nullptr;
}

std::string valueText(bool value) { return value ? "true" : "false"; }
std::string valueText(int64_t value) { return std::to_string(value); }
std::string valueText(const Duration& value) { return value.String(); }
std::string valueText(const std::string& value) { return value; }

std::string shownText(const Setting& setting, const std::string& text) {
  switch (setting.shown) {
    case Shown::Secret:
      return text.empty() ? text : std::string(util::kSecretMask);
    case Shown::URL:
      return util::maskURLList(text);
    case Shown::Plain:
      break;
  }
  return text;
}

std::string defaultText(const Setting& setting) {
  CommandLine defaults;
  std::string text;
  visitValue(setting, defaults, [&](const auto& value) { text = valueText(value); });
  return text;
}

bool defaultIsZero(const Setting& setting) {
  CommandLine defaults;
  bool zero = false;
  visitValue(setting, defaults, [&](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    zero = value == T{};
  });
  return zero;
}

}  // namespace doz::settings

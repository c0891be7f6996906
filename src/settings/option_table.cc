#include "settings/option_table.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`, ASCII case ignored;
// any result above `bound` comes back as bound + 1.
size_t editDistance(std::string_view a, std::string_view b, size_t bound) {
  const size_t n = a.size();
  const size_t m = b.size();
  if ((n > m ? n - m : m - n) > bound) return bound + 1;
  // Three rows of the table: two back (for swaps), one back, and the current one.
  std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const bool same = lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]);
      size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lowerAscii(a[i - 1]) == lowerAscii(b[j - 2]) &&
          lowerAscii(a[i - 2]) == lowerAscii(b[j - 1])) {
        d = std::min(d, before[j - 2] + 1);
      }
      current[j] = d;
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[m], bound + 1);
}

// How many edits still make `key` a slip of `name`.
size_t closeBound(std::string_view name) { return std::clamp<size_t>(name.size() / 4, 1, 3); }

}  // namespace

const Setting* closestTomlKey(std::string_view key) {
  const Setting* best = nullptr;
  size_t best_distance = SIZE_MAX;
  // Field names first, so that they win a tie with an option name.
  for (const bool by_option : {false, true}) {
    for (const Setting& s : kSettings) {
      if (s.field.empty()) continue;
      const std::string_view name = by_option ? s.option : s.field;
      const size_t bound = closeBound(name);
      const size_t distance = editDistance(key, name, bound);
      if (distance <= bound && distance < best_distance) {
        best = &s;
        best_distance = distance;
      }
    }
  }
  return best;
}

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

#include "util/credential_mask.h"

#include <cstring>

#include "util/url_mask.h"

namespace doz::util {
namespace {

struct Value {
  size_t begin = 0;  // the value's first character, after its opening quote
  size_t end = 0;    // its closing quote (or the text's end)
  size_t after = 0;  // where the search goes on
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The end of a plain JSON string whose characters begin at `at`: its closing quote.
size_t plainStringEnd(std::string_view text, size_t at) {
  while (at < text.size()) {
    if (text[at] == '\\') {
      at += 2;
    } else if (text[at] == '"') {
      return at;
    } else {
      ++at;
    }
  }
  return text.size();
}

// The same for a string quoted once more (its quotes are \" and its own escaped quote is
// \\\"): the position of the closing \".
size_t quotedStringEnd(std::string_view text, size_t at) {
  while (at < text.size()) {
    if (text[at] != '\\') {
      ++at;
      continue;
    }
    if (at + 1 < text.size() && text[at + 1] == '"') return at;
    if (text.substr(at, 4) == "\\\\\\\"") {
      at += 4;  // a quote inside the value
    } else {
      at += 2;
    }
  }
  return text.size();
}

// The credential value whose key's opening quote is at `quote`, if there is one.
bool valueAt(std::string_view text, size_t quote, Value& value) {
  const std::string_view rest = text.substr(quote + 1);
  for (std::string_view key : kCredentialKeys) {
    if (rest.size() <= key.size() || rest.compare(0, key.size(), key) != 0) continue;
    size_t at = quote + 1 + key.size();
    bool quoted_again;
    if (text[at] == '"') {
      quoted_again = false;
      at += 1;
    } else if (text.substr(at, 2) == "\\\"") {
      quoted_again = true;
      at += 2;
    } else {
      continue;
    }
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (!quoted_again && at < text.size() && text[at] == '"') {
      value.begin = at + 1;
      value.end = plainStringEnd(text, value.begin);
      value.after = value.end;
      return true;
    }
    if (quoted_again && text.substr(at, 2) == "\\\"") {
      value.begin = at + 2;
      value.end = quotedStringEnd(text, value.begin);
      value.after = value.end;
      return true;
    }
    return false;
  }
  return false;
}

// The next credential value at or after `from`.
bool nextValue(std::string_view text, size_t from, Value& value) {
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return false;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    if (valueAt(text, quote, value)) return true;
    from = quote + 1;
  }
  return false;
}

}  // namespace

bool hasCredentials(std::string_view text) {
  Value value;
  return nextValue(text, 0, value);
}

std::string maskCredentials(std::string_view text) {
  std::string out;
  size_t copied = 0;
  Value value;
  for (size_t from = 0; nextValue(text, from, value); from = value.after) {
    out.append(text.substr(copied, value.begin - copied)).append(kSecretMask);
    copied = value.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace doz::util

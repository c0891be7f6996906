// The JSON text form every JSON document of the program is written in: one compact value,
// no blanks or line breaks between tokens, no final line break.
//
// Strings: \" \\ \n \r \t; other control characters as \u00XX (lower-case hex); < > & as
// \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte that is not part of
// valid UTF-8 (overlong forms, encoded surrogates, stray or cut-off sequence bytes, code
// points above U+10FFFF) becomes U+FFFD, written as its three UTF-8 bytes EF BF BD.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace doz::util {

// Appends `s` as a JSON string literal, quotes included. Any bytes are accepted.
void appendJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back to `v`, in fixed notation for
// magnitudes in [1e-6, 1e21) (and zero), otherwise in exponent notation with a signed
// exponent of at least one digit for negative and two for positive exponents ("1e+21",
// "1e-7"). NaN and the infinities have no JSON form and are written as null.
void appendJsonNumber(std::string& out, double v);

// Builds one compact JSON value. Separating commas are inserted automatically; the caller
// is responsible for balancing begin/end calls and for giving each object member a key.
// Not thread-safe; one writer per document.
class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next value in the current object (escaped like a string).
  void key(std::string_view k);
  // The same for a key that needs no escaping (printable ASCII other than " \\ < > &),
  // such as the fixed keys of a record type; it is copied as is.
  void plainKey(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  // Shortest round-trip form, see appendJsonNumber.
  void number(double v);
  void boolean(bool v);
  void null();
  // Standard Base64 with = padding, as a string.
  void bytes(std::span<const uint8_t> b);
  // The instant as an RFC 3339 string with up to nine fraction digits, in the zone
  // `utc_offset_seconds` east of UTC. Fails (Invalid) when the year in that zone lies
  // outside 0..9999; the document is then unusable and must be discarded, as nothing
  // is written for the value but a preceding key() stays.
  [[nodiscard]] Status time(int64_t unix_seconds, int32_t nanos, int32_t utc_offset_seconds);
  // An already-encoded JSON value, appended as is.
  void raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Starts a new document in the same writer, keeping the allocated buffer (for writers
  // reused document after document).
  void clear() {
    out_.clear();
    need_comma_ = false;
  }

 private:
  // Writes the separating comma when a value or key follows another item at the same level.
  void separate();

  std::string out_;
  bool need_comma_ = false;
  // The last whole second time() formatted, in its zone: "YYYY-MM-DDTHH:MM:SS" followed
  // by the zone text; reused while documents keep to the same second.
  int64_t cached_seconds_ = 0;
  int32_t cached_offset_ = 0;
  bool cache_valid_ = false;
  std::string cached_second_;
};

}  // namespace doz::util

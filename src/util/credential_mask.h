// Hiding the values of credential fields in JSON text, such as the "pass" and "auth_token" of
// a NATS client's CONNECT line, before the text is shown anywhere (a log line, a dead letter).
//
// A field is a quoted key of kCredentialKeys, a colon and a string value, either as plain
// JSON ("pass":"secret") or as it looks once quoted again for a log line
// (\"pass\":\"secret\"). The value's characters between its quotes become kSecretMask;
// everything else stays as it is. A value left open at the end of the text is hidden up to
// the end.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace doz::util {

inline constexpr std::array<std::string_view, 7> kCredentialKeys = {
    "pass", "password", "auth_token", "token", "jwt", "sig", "nkey"};

// Whether `text` holds a credential field. Cheap for text without one: one pass for quotes.
bool hasCredentials(std::string_view text);

// `text` with the value of every credential field replaced by kSecretMask.
std::string maskCredentials(std::string_view text);

}  // namespace doz::util

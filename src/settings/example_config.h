// The example configuration file, written from the option table so that it names every
// setting the program has, with the default this build uses.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace doz::settings {

// Writes a TOML document that sets nothing: a header (how the file is used, which file a
// service instance reads, where the secrets belong), then per Config setting, in table
// order, a comment with its command-line option, type and meaning, and its key commented
// out with the default as value:
//
//   # -nats-url string: The URL of the NATS server
//   #NatsURL = "nats://127.0.0.1:4222"
//
// and last the options that have no key. Every line of it is a comment or blank.
void writeExampleConfig(std::ostream& out);

// `text` as a TOML basic string: double quotes, with the quote, the backslash and control
// bytes escaped.
std::string tomlString(std::string_view text);

}  // namespace doz::settings

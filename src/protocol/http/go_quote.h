// Double-quoted text for error messages, in the escape style the reader's messages use:
// printable characters as they are, a double quote and a backslash preceded by a backslash,
// \a \b \f \n \r \t \v, other control characters and bytes that are not valid UTF-8 as \xNN,
// other unprintable characters as \uNNNN or \UNNNNNNNN (lower-case hex).
#pragma once

#include <string>
#include <string_view>

namespace doz::http {

// Appends `text` quoted to `out`.
void appendQuoted(std::string& out, std::string_view text);
// `text` quoted.
std::string quoteText(std::string_view text);

}  // namespace doz::http

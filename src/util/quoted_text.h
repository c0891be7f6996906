// Untrusted text made safe to show inside one log line or error message.
//
// quoteText and appendQuoted: between double quotes; `"` and `\` preceded by a backslash;
// \a \b \f \n \r \t \v written so; other control characters, DEL and every byte that is not
// part of valid UTF-8 as \xNN; other characters that are not printable (C1 controls, spaces
// other than U+0020, format characters, private use, noncharacters, line and paragraph
// separators) as \uNNNN or \UNNNNNNNN; every other character as it is. Hex digits are
// lower case.
//
// escapeControlBytes: no quotes; bytes below 0x20 and DEL as \xNN, every other byte as it
// is.
//
// escapeForLog: no quotes; bytes below 0x20, DEL, every byte of a C1 control (U+0080 to
// U+009F, which a terminal may take as the start of an escape sequence) and every byte that
// is not part of valid UTF-8 as \xNN; every other character, printable or not, as it is. A
// text of printable characters comes back unchanged.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace doz::util {

// Appends `text` quoted to `out`.
void appendQuoted(std::string& out, std::string_view text);
// `text` quoted.
std::string quoteText(std::string_view text);

// `text` with its control bytes escaped.
std::string escapeControlBytes(std::string_view text);

// `text` as it may stand in a log line that a terminal shows.
std::string escapeForLog(std::string_view text);

}  // namespace doz::util

#include "settings/example_config.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>

#include "settings/option_table.h"

namespace doz::settings {
namespace {

constexpr std::string_view kHeader =
    R"(# dozorovudid configuration.
#
# Every key below is commented out and shows its default. Uncomment a key to set it; a key
# set here wins over the same option on the command line. Key names are the setting names
# (letter case does not matter); each entry names its command-line option too.
#
# The service instance dozorovudid@NAME reads /etc/dozorovudid/NAME.toml, so copy this
# file to one name per source, for example /etc/dozorovudid/web.toml, and run
#   systemctl enable --now dozorovudid@web
# Check a file before (re)starting its instance:
#   dozorovudid -check -config /etc/dozorovudid/web.toml
#
# Secrets: put NatsPassword and AccessWatchKey in this file, never on the command line.
# Every local user can read the command line of a running process; this file belongs to
# root, group dozorovudid, mode 0640, so only root and the sensor can read it.
#
# One run reads one source, the first that is set in this order: RequestsFile,
# ApacheReplay, NginxReplay, ApacheLog, PcapFile, Live, NginxLog (with NginxLogFormat).
)";

// Advice written above a key, after its help line; each line starts with "# ".
struct KeyNote {
  std::string_view field;
  std::string_view text;
};
constexpr KeyNote kKeyNotes[] = {
    {"Reassemble",
     "# Turn it on when request heads run longer than one TCP segment (large cookies or\n"
     "# tokens), when clients pipeline requests, or when the link re-sends segments. It costs\n"
     "# some CPU and, for each flow, the bytes of an unfinished head. Set SnapshotLen = 65535\n"
     "# (-snapshot-len 65535) with it, so that whole segments are captured. The Reassembly*\n"
     "# limits below bound the memory it takes under a flood.\n"},
};

constexpr bool notesNameFields() {
  for (const KeyNote& note : kKeyNotes) {
    if (fieldIndex(note.field) < 0) return false;
  }
  return true;
}
static_assert(notesNameFields(), "every note belongs to a configuration key");

// The default as a TOML value: booleans and integers bare, strings and durations quoted.
std::string defaultValue(const Setting& setting) {
  CommandLine defaults;
  std::string value;
  visitValue(setting, defaults, [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
      value = valueText(v);
    } else {
      value = tomlString(valueText(v));
    }
  });
  return value;
}

}  // namespace

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void writeExampleConfig(std::ostream& out) {
  std::string text(kHeader);
  for (const Setting& s : kSettings) {
    if (s.field.empty()) continue;
    text += "\n# -";
    text.append(s.option);
    text += ' ';
    text += typeWord(typeOf(s));
    text += ": ";
    text.append(s.help);
    text += '\n';
    if (s.shown == Shown::Secret) {
      text += "# A secret: set it here, not on the command line.\n";
    }
    for (const KeyNote& note : kKeyNotes) {
      if (note.field == s.field) text.append(note.text);
    }
    text += '#';
    text.append(s.field);
    text += " = ";
    text += defaultValue(s);
    text += '\n';
  }
  text += "\n# Options without a key, for the command line only:\n";
  for (const Setting& s : kSettings) {
    if (!s.field.empty()) continue;
    text += "#   -";
    text.append(s.option);
    text += ": ";
    text.append(s.help);
    text += '\n';
  }
  out << text;
}

}  // namespace doz::settings

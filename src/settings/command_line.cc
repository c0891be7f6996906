// Grammar of one argument while options are being read:
//
//   argument = "--"                          ; end of options, consumed
//            / "-" 1*1( "-" ) name [ "=" value ]
//            / other                         ; fewer than 2 bytes or no leading "-": end
//   name     = a byte other than "-" and "=", then any bytes up to the first "="
//
// A non-bool option without "=value" takes the next argument as its value, whatever it
// looks like. A name that starts with "-" or "=" (---x, -=x) is bad syntax.
#include "settings/command_line.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "settings/option_table.h"
#include "settings/value_text.h"
#include "util/quoted_text.h"

namespace doz::settings {
namespace {

// Stores `text` into the setting's value; on failure returns the reader's reason.
util::Status setFromText(const Setting& setting, CommandLine& command_line, std::string_view text) {
  util::Status status;
  visitValue(setting, command_line, [&](auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, bool>) {
      auto parsed = parseBool(text);
      if (parsed) value = *parsed;
      status = parsed.status();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      auto parsed = parseInt(text);
      if (parsed) value = *parsed;
      status = parsed.status();
    } else if constexpr (std::is_same_v<T, Duration>) {
      auto parsed = Duration::parse(text);
      if (parsed) value = *parsed;
      status = parsed.status();
    } else {
      value.assign(text.data(), text.size());
    }
  });
  return status;
}

std::string_view typeWord(SettingType type) {
  switch (type) {
    case SettingType::Int:
      return "int";
    case SettingType::String:
      return "string";
    case SettingType::Duration:
      return "duration";
    case SettingType::Bool:
      break;
  }
  return "";
}

}  // namespace

void writeUsage(std::string_view program, std::ostream& err) {
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n";

  std::vector<const Setting*> sorted;
  sorted.reserve(kSettings.size());
  for (const Setting& s : kSettings) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const Setting* a, const Setting* b) { return a->option < b->option; });

  for (const Setting* s : sorted) {
    const SettingType type = typeOf(*s);
    std::string entry = "  -";
    entry.append(s->option);
    if (type != SettingType::Bool) {
      entry += ' ';
      entry.append(typeWord(type));
    }
    // A one-letter bool option keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry.append(s->help);
    if (!defaultIsZero(*s)) {
      const std::string value = defaultText(*s);
      entry += " (default ";
      entry += type == SettingType::String ? util::quoteText(value) : value;
      entry += ')';
    }
    entry += '\n';
    text += entry;
  }
  err << text;
}

util::Result<CommandLine> parseCommandLine(int argc, const char* const* argv, std::ostream& err) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  CommandLine result;

  auto fail = [&](std::string message) -> util::Error {
    err << message << '\n';
    writeUsage(program, err);
    return util::makeError(std::move(message), util::ErrorKind::Usage);
  };

  int next = 1;
  while (next < argc) {
    const std::string_view arg = argv[next] != nullptr ? argv[next] : "";
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Setting* setting = findOption(name);
    if (setting == nullptr) {
      if (name == "help" || name == "h") {
        writeUsage(program, err);
        return util::makeError("flag: help requested", util::ErrorKind::Usage);
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (typeOf(*setting) == SettingType::Bool) {
      if (!has_value) value = "true";
      if (auto status = setFromText(*setting, result, value); !status) {
        return fail("invalid boolean value " + util::quoteText(value) + " for -" +
                    std::string(name) + ": " + status.message());
      }
      continue;
    }
    if (!has_value && next < argc) {
      value = argv[next] != nullptr ? argv[next] : "";
      ++next;
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + std::string(name));
    if (auto status = setFromText(*setting, result, value); !status) {
      return fail("invalid value " + util::quoteText(value) + " for flag -" + std::string(name) +
                  ": " + status.message());
    }
  }
  return result;
}

}  // namespace doz::settings

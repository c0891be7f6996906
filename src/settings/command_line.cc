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

// The warning about the arguments from `first` on, which the options did not reach.
// `bool_before` names a bool option given just before them without "=", else is empty.
std::string unreadWarning(int argc, const char* const* argv, int first, bool ended_by_dashes,
                          std::string_view bool_before) {
  auto arg = [&](int i) { return std::string_view(argv[i] != nullptr ? argv[i] : ""); };
  std::string text = "command line: ";
  if (ended_by_dashes) {
    text += "\"--\" ends the options";
  } else {
    text += "the options end at ";
    util::appendQuoted(text, arg(first));
    text += ", which is not an option";
  }
  // Appended piece by piece: `"literal" + std::string&&` draws a false -Wrestrict from GCC 12.
  text += "; not read:";
  const int shown_end = std::min(argc, first + static_cast<int>(kUnreadShown));
  for (int i = first; i < shown_end; ++i) {
    text += ' ';
    util::appendQuoted(text, arg(i));
  }
  if (shown_end < argc) {
    text += " and ";
    text += std::to_string(argc - shown_end);
    text += " more";
  }
  if (!bool_before.empty()) {
    text += "; a bool option takes its value only after \"=\", as in -";
    text.append(bool_before);
    text += '=';
    text.append(arg(first));
  }
  return text;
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
  bool ended_by_dashes = false;
  // The bool option just read, when it came without "=": a word after it may be its value.
  std::string_view bool_without_value;
  while (next < argc) {
    const std::string_view arg = argv[next] != nullptr ? argv[next] : "";
    if (arg.size() < 2 || arg[0] != '-') break;
    bool_without_value = {};
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
        ended_by_dashes = true;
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
      if (!has_value) {
        value = "true";
        bool_without_value = name;
      }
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
  if (next < argc) {
    for (int i = next; i < argc; ++i) result.unread.emplace_back(argv[i] != nullptr ? argv[i] : "");
    // Only a word that reads as a bool value is taken for one.
    const bool bool_value =
        !ended_by_dashes && !bool_without_value.empty() && parseBool(result.unread.front()).isOk();
    result.unread_warning = unreadWarning(argc, argv, next, ended_by_dashes,
                                          bool_value ? bool_without_value : std::string_view());
  }
  return result;
}

}  // namespace doz::settings

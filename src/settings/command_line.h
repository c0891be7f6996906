// The command line: options in the manner of Go's flag package.
//
//   -name / --name           a bool option set to true
//   -name=value / --name=value
//   -name value              (not for bool options)
//   --                       ends the options (it is consumed)
//   -  or any non-option     ends the options (it and the rest are not read; the command
//                            line keeps them and the words of one warning about them)
//
// The options are the rows of the option table (option_table.h). When an option comes
// more than once, the last value counts.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"
#include "util/result.h"

namespace doz::settings {

// Every option's value after parsing: the settings themselves, plus the two options that
// only steer start-up.
struct CommandLine {
  Config options;
  std::string config_path;    // -config: the TOML file to overlay, empty for none
  bool version = false;       // -version: print the version line and stop
  bool check = false;         // -check: check the configuration, open nothing, and stop
  bool check_format = false;  // -check-format: match the log against its format and stop
  // The arguments after the options, which nothing reads: the program takes none.
  std::vector<std::string> unread;
  // One line about `unread` for the log and for -check, empty when every argument was read:
  //   command line: the options end at "false", which is not an option; not read: "false"
  //   "-live"; a bool option takes its value only after "=", as in -quiet=false
  //   command line: "--" ends the options; not read: "x"
  // The closing hint comes when the word follows a bool option given without "=". At most
  // kUnreadShown arguments are listed, then "and N more".
  std::string unread_warning;
};

inline constexpr size_t kUnreadShown = 8;

// Parses argv (argv[0] is the program path as invoked; argc may be 0). On success nothing
// is written to `err`. On a bad command line writes one message line and the usage
// listing to `err`; on -h / -help (and --h, --help, with or without a value) only the
// usage listing. Both return an Error of kind util::ErrorKind::Usage whose message is
// the message line without its line break ("flag: help requested" for help). Never
// throws on any argument bytes.
util::Result<CommandLine> parseCommandLine(int argc, const char* const* argv, std::ostream& err);

// Writes the usage listing: "Usage of <program>:" and one entry per option sorted by
// name, each with its type word, help text and non-zero default.
void writeUsage(std::string_view program, std::ostream& err);

}  // namespace doz::settings

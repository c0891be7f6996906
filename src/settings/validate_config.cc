#include "settings/validate_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "settings/option_table.h"
#include "util/os_error.h"
#include "util/quoted_text.h"

namespace doz::settings {
namespace {

// Settings whose bytes are copied into a header, a URL or a protocol line.
constexpr std::string_view kWireFields[] = {
    "AccessWatchKey", "LogServiceURL",     "NatsURL",    "NatsUser",   "NatsPassword",
    "NatsQueue",      "DeadLetterSubject", "NatsStream", "RPCAddress",
};

template <size_t N>
constexpr bool areStringSettings(const std::string_view (&fields)[N]) {
  for (std::string_view field : fields) {
    const int index = fieldIndex(field);
    if (index < 0 || typeOf(kSettings[static_cast<size_t>(index)]) != SettingType::String) {
      return false;
    }
  }
  return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Settings that name the subject a record or a dead letter is published to; empty ones are
// not checked (an empty DeadLetterSubject turns dead letters off, and an empty NatsQueue is
// left to the NATS client, which refuses each publish and logs it).
constexpr std::string_view kSubjectFields[] = {"NatsQueue", "DeadLetterSubject"};

static_assert(areStringSettings(kWireFields) && areStringSettings(kSubjectFields),
              "every checked field is a string setting of the table");

// Integer settings with the least value a run can work with: the reassembly limits bound
// memory and flows, and a request head shorter than 1024 bytes would drop ordinary requests.
struct IntFloor {
  std::string_view field;
  int64_t least;
};
constexpr IntFloor kIntFloors[] = {
    {"ReassemblyMaxHead", 1024}, {"ReassemblyMaxFlows", 1},     {"ReassemblyMaxFlowPending", 1},
    {"ReassemblyMaxPending", 1}, {"ReassemblyMaxHeadBytes", 1},
};

// Durations that must be longer than zero.
constexpr std::string_view kPositiveDurations[] = {"ReassemblyGapWait", "ReassemblyIdle"};

constexpr bool isSettingOf(SettingType type, std::string_view field) {
  const int index = fieldIndex(field);
  return index >= 0 && typeOf(kSettings[static_cast<size_t>(index)]) == type;
}

constexpr bool floorsAreSettings() {
  for (const IntFloor& floor : kIntFloors) {
    if (!isSettingOf(SettingType::Int, floor.field) || floor.least < 1) return false;
  }
  for (std::string_view field : kPositiveDurations) {
    if (!isSettingOf(SettingType::Duration, field)) return false;
  }
  return true;
}
static_assert(floorsAreSettings(), "every bounded field is a setting of its type in the table");

// Why NATS would not read `subject` as one subject to publish to, or nullptr. A publish
// line is "PUB <subject> [reply-to] <size>", so a blank ends the subject and makes the rest a
// reply subject; tokens are split at dots and none may be empty; * and > are wildcards,
// which only subscriptions may hold (refused anywhere in a token, not only as a whole one).
const char* subjectFault(std::string_view subject) {
  for (unsigned char c : subject) {
    if (c == ' ') return "it holds a blank";
    if (isControl(c)) return "it holds a control byte";
  }
  for (unsigned char c : subject) {
    if (c == '*') return "it holds the wildcard *";
    if (c == '>') return "it holds the wildcard >";
  }
  if (subject.front() == '.' || subject.back() == '.' ||
      subject.find("..") != std::string_view::npos) {
    return "it has an empty token";
  }
  return nullptr;
}

std::string_view stringField(const Setting& setting, const Config& config) {
  std::string_view value;
  visitField(setting, config, [&](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) value = v;
  });
  return value;
}

// Why the position cannot be kept at `path`, or an empty text. It is replaced by a rename
// from a file written beside it, so the path must be a regular file or nothing yet (a
// device or a directory there would be swapped for a regular file, or the rename would
// fail), and its directory must exist and take new files.
std::string stateFileFault(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
  } else if (errno != ENOENT) {
    return "cannot be looked at: " + util::systemErrorText(errno);
  }
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "is in a directory that does not exist (" + dir + ")";
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "is in a directory this process cannot write to (" + dir + ")";
  }
  return {};
}

}  // namespace

util::Status validateConfig(const Config& config) {
  for (std::string_view field : kWireFields) {
    const Setting& setting = *findField(field);
    const std::string_view value = stringField(setting, config);
    for (unsigned char c : value) {
      if (!isControl(c)) continue;
      char found[8];
      std::snprintf(found, sizeof found, "\\x%02x", c);
      std::string message(setting.field);
      message += " (-";
      message.append(setting.option);
      message += ") must not contain control characters (found ";
      message += found;
      message += ')';
      return util::makeError(std::move(message));
    }
  }
  for (std::string_view field : kSubjectFields) {
    const Setting& setting = *findField(field);
    const std::string_view value = stringField(setting, config);
    if (value.empty()) continue;
    const char* fault = subjectFault(value);
    if (fault == nullptr) continue;
    std::string message(setting.field);
    message += " (-";
    message.append(setting.option);
    message += ") ";
    util::appendQuoted(message, value);
    message += " is not one NATS subject to publish to: ";
    message += fault;
    return util::makeError(std::move(message));
  }
  for (const IntFloor& floor : kIntFloors) {
    const Setting& setting = *findField(floor.field);
    int64_t value = 0;
    visitField(setting, config, [&](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int64_t>) value = v;
    });
    if (value >= floor.least) continue;
    std::string message(setting.field);
    message += " (-";
    message.append(setting.option);
    message +=
        floor.least == 1 ? ") must be positive" : ") must be at least " + valueText(floor.least);
    message += " (found " + valueText(value) + ')';
    return util::makeError(std::move(message));
  }
  for (std::string_view field : kPositiveDurations) {
    const Setting& setting = *findField(field);
    Duration value;
    visitField(setting, config, [&](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Duration>) value = v;
    });
    if (value.ns > 0) continue;
    std::string message(setting.field);
    message += " (-";
    message.append(setting.option);
    message += ") must be positive (found " + valueText(value) + ')';
    return util::makeError(std::move(message));
  }
  if (!config.StateFile.empty()) {
    const std::string fault = stateFileFault(config.StateFile);
    if (!fault.empty()) {
      std::string message = "StateFile (-state-file) ";
      util::appendQuoted(message, config.StateFile);
      message += " " + fault;
      return util::makeError(std::move(message));
    }
  }
  return {};
}

}  // namespace doz::settings

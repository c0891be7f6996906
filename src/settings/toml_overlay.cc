#include "settings/toml_overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "settings/option_table.h"
#include "settings/toml_include.h"
#include "util/os_error.h"
#include "util/quoted_text.h"

namespace doz::settings {
namespace {

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Finds the key defined last (by position) below `table`, with its dotted path.
void findLastKey(const toml::table& table, const std::string& prefix, toml::source_position& best,
                 std::string& best_path) {
  for (auto&& [key, node] : table) {
    const std::string path =
        prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (!before(key.source().begin, best)) {
      best = key.source().begin;
      best_path = path;
    }
    if (const toml::table* sub = node.as_table()) {
      findLastKey(*sub, path, best, best_path);
    } else if (const toml::array* array = node.as_array()) {
      for (const toml::node& element : *array) {
        if (const toml::table* sub_table = element.as_table()) {
          findLastKey(*sub_table, path, best, best_path);
        }
      }
    }
  }
}

// The last key parsed before the failing line: the document's lines before it are parsed
// again on their own and the key defined last among them is taken. Empty when those
// lines hold no key or do not parse on their own (say, inside a multi-line string).
std::string lastKeyBefore(std::string_view document, uint32_t error_line) {
  size_t end = 0;
  for (uint32_t line = 1; line < error_line; ++line) {
    const size_t newline = document.find('\n', end);
    if (newline == std::string_view::npos) break;
    end = newline + 1;
  }
  if (end == 0) return "";
  toml::parse_result prefix = toml::parse(document.substr(0, end));
  if (!prefix) return "";
  toml::source_position best{0, 0};
  std::string path;
  findLastKey(prefix.table(), "", best, path);
  return util::escapeControlBytes(path);
}

// RFC 3339 text of the TOML date and time values, as durations see them.
std::string dateText(const toml::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{d.year}, unsigned{d.month},
                unsigned{d.day});
  return buf;
}

std::string timeText(const toml::time& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute},
                unsigned{t.second});
  std::string text = buf;
  if (t.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanosecond % 1000000000u));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text;
}

std::string dateTimeText(const toml::date_time& dt) {
  std::string text = dateText(dt.date) + "T" + timeText(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      text += 'Z';
    } else {
      char buf[16];
      const int magnitude = std::abs(minutes);
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                    magnitude % 60);
      text += buf;
    }
  }
  return text;
}

std::string floatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  char buf[400];  // the longest %.6f of a finite double is 317 bytes
  std::snprintf(buf, sizeof buf, "%.6f", value);
  std::string text = buf;
  return text;
}

// The text a duration field reads from a TOML scalar; nothing for arrays and tables.
std::optional<std::string> durationSourceText(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return std::string(node.as_string()->get());
    case toml::node_type::integer:
      return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point:
      return floatText(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return std::string(node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::date:
      return dateText(node.as_date()->get());
    case toml::node_type::time:
      return timeText(node.as_time()->get());
    case toml::node_type::date_time:
      return dateTimeText(node.as_date_time()->get());
    default:
      return std::nullopt;
  }
}

util::Error typeMismatch(const Setting& setting, std::string_view expected,
                         const toml::node& found) {
  std::string message = "toml: type mismatch for ";
  message.append(setting.field);
  message += ": expected ";
  message.append(expected);
  message += " but found ";
  message.append(typeName(found.type()));
  return util::makeError(std::move(message));
}

util::Status applyKey(const Setting& setting, const toml::node& node, Config& config) {
  util::Status status;
  visitField(setting, config, [&](auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, bool>) {
      if (const auto* value = node.as_boolean()) {
        field = value->get();
      } else {
        status = typeMismatch(setting, "boolean", node);
      }
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (const auto* value = node.as_integer()) {
        field = value->get();
      } else {
        status = typeMismatch(setting, "integer", node);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* value = node.as_string()) {
        field = value->get();
      } else {
        status = typeMismatch(setting, "string", node);
      }
    } else {
      static_assert(std::is_same_v<T, Duration>);
      if (auto text = durationSourceText(node)) {
        status = field.UnmarshalText(*text);
        // The duration reader's words name the value only: say whose value it was.
        if (!status) {
          status = util::makeError(status.message() + " (key " + std::string(setting.field) + ")",
                                   status.kind());
        }
      } else {
        field = Duration{};
        status = typeMismatch(setting, "duration string", node);
      }
    }
  });
  return status;
}

}  // namespace

util::Status overlayToml(std::string_view document, Config& config,
                         std::vector<std::string>* unknown_keys) {
  toml::parse_result parsed = toml::parse(document);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const uint32_t line = error.source().begin.line;
    std::string message = "Near line " + std::to_string(line) + " (last key parsed '" +
                          lastKeyBefore(document, line) + "'): ";
    message.append(error.description());
    return util::makeError(std::move(message));
  }

  // Document order, so that what a failing key leaves behind is predictable.
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (auto&& [key, node] : parsed.table()) keys.emplace_back(&key, &node);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });

  if (unknown_keys != nullptr) {
    for (const auto& [key, node] : keys) {
      if (findTomlKey(key->str()) == nullptr)
        unknown_keys->push_back(util::escapeControlBytes(key->str()));
    }
  }
  for (const auto& [key, node] : keys) {
    const Setting* setting = findTomlKey(key->str());
    if (setting == nullptr) continue;
    if (auto status = applyKey(*setting, *node, config); !status) return status;
  }
  return util::Status::ok();
}

util::Status overlayTomlFile(const std::string& path, Config& config,
                             std::vector<std::string>* unknown_keys) {
  const auto refused = [](std::string why) {
    return util::Status(util::makeError(std::move(why), util::ErrorKind::Io));
  };
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked
  // on the open descriptor before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refused(util::systemErrorText(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    return refused(util::systemErrorText(saved));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  static constexpr std::string_view kTooLarge = "larger than 1 MiB";
  static_assert(kMaxConfigFileBytes == 1 << 20, "the message names the bound");
  if (info.st_size > static_cast<off_t>(kMaxConfigFileBytes)) {
    ::close(fd);
    return refused(std::string(kTooLarge));
  }
  std::string document;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return refused(util::systemErrorText(saved));
    }
    if (n == 0) break;
    document.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (document.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return refused(std::string(kTooLarge));
    }
  }
  ::close(fd);
  return overlayToml(document, config, unknown_keys);
}

}  // namespace doz::settings

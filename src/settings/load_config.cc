#include "settings/load_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <utility>

#include "settings/option_table.h"
#include "settings/toml_overlay.h"
#include "util/log.h"
#include "util/os_error.h"

namespace doz::settings {
namespace {

constexpr size_t kLabelWidth = 23;  // label, colon and blanks; the value starts in column 24

struct PrintLine {
  std::string_view label;
  std::string_view field;
};

// The printout's own order and labels (not the field order).
constexpr PrintLine kPrintout[] = {
    {"Live:", "Live"},
    {"Interface:", "Interface"},
    {"SnapshotLen:", "SnapshotLen"},
    {"Filter:", "Filter"},
    {"Promiscuous:", "Promiscuous"},
    {"NatsURL:", "NatsURL"},
    {"NatsQueue:", "NatsQueue"},
    {"NatsUser:", "NatsUser"},
    {"NatsPassword:", "NatsPassword"},
    {"NatsCA:", "NatsCA"},
    {"ReconnectToNatsAfter:", "ReconnectToNatsAfter"},
    {"SleepFor:", "SleepFor"},
    {"RequestsFile:", "RequestsFile"},
    {"Apache Log:", "ApacheLog"},
    {"Apache Replay:", "ApacheReplay"},
    {"Nginx Log:", "NginxLog"},
    {"Nginx Log Format:", "NginxLogFormat"},
    {"NginxReplay:", "NginxReplay"},
    {"HostName:", "HostName"},
    {"AccessWatchKey:", "AccessWatchKey"},
    {"UseXForwardedAsSource:", "UseXForwardedAsSource"},
    {"Protocol:", "Protocol"},
    {"Reset Live Cap After:", "ResetLiveCaptureAfter"},
    {"RPCAddress:", "RPCAddress"},
    {"Quiet:", "Quiet"},
    {"Trace:", "Trace"},
    {"LogServiceURL:", "LogServiceURL"},
    {"LogServiceCA:", "LogServiceCA"},
    {"MetricsAddress:", "MetricsAddress"},
    {"NatsStream:", "NatsStream"},
    {"NatsStreamReplicas:", "NatsStreamReplicas"},
    {"StateFile:", "StateFile"},
    {"PcapFile:", "PcapFile"},
    {"DeadLetterSubject:", "DeadLetterSubject"},
    {"MaxLineBytes:", "MaxLineBytes"},
    {"Reassemble:", "Reassemble"},
    {"ReassemblyMaxHead:", "ReassemblyMaxHead"},
    {"ReassemblyMaxFlows:", "ReassemblyMaxFlows"},
    // ReassemblyMaxFlowPending and ReassemblyMaxHeadBytes would leave no blank before the
    // value column, so their labels drop "Max".
    {"ReassemblyFlowPending:", "ReassemblyMaxFlowPending"},
    {"ReassemblyMaxPending:", "ReassemblyMaxPending"},
    {"ReassemblyHeadBytes:", "ReassemblyMaxHeadBytes"},
    {"ReassemblyGapWait:", "ReassemblyGapWait"},
    {"ReassemblyIdle:", "ReassemblyIdle"},
};

constexpr bool printoutIsComplete() {
  size_t config_settings = 0;
  for (const Setting& s : kSettings) {
    if (!s.field.empty()) ++config_settings;
  }
  if (config_settings != std::size(kPrintout)) return false;
  for (const PrintLine& line : kPrintout) {
    if (fieldIndex(line.field) < 0 || line.label.size() >= kLabelWidth) return false;
  }
  return true;
}
static_assert(printoutIsComplete(), "every Config setting needs exactly one printout line");

}  // namespace

void printConfig(const Config& config, std::ostream& out) {
  std::string text;
  for (const PrintLine& line : kPrintout) {
    const Setting& setting = *findField(line.field);
    std::string value;
    visitField(setting, config, [&](const auto& field) { value = valueText(field); });
    value = shownText(setting, value);
    text.append(line.label);
    text.append(kLabelWidth - line.label.size(), ' ');
    text += value;
    text += '\n';
  }
  out << text;
}

std::string unknownKeyMessage(const std::string& path, const std::string& key, bool ignored) {
  std::string note = ignored ? "ignored" : "";
  if (const Setting* meant = closestTomlKey(key)) {
    if (!note.empty()) note += "; ";
    note += "did you mean ";
    note.append(meant->field);
    note += '?';
  }
  std::string message = path + ": unknown key \"" + key + "\"";
  if (!note.empty()) message += " (" + note + ")";
  return message;
}

LoadedConfig readConfig(const CommandLine& command_line) {
  LoadedConfig loaded;
  loaded.config = command_line.options;
  const std::string& path = command_line.config_path;
  if (path.empty()) return loaded;

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    loaded.errors.push_back(util::pathError(path, util::systemErrorText(errno)).message);
    return loaded;
  }
  loaded.file_found = true;
  if (auto status = overlayTomlFile(path, loaded.config, &loaded.unknown_keys); !status) {
    loaded.errors.push_back(path + ": " + status.message());
  }
  return loaded;
}

Config loadConfig(const CommandLine& command_line, std::ostream& out) {
  LoadedConfig loaded = readConfig(command_line);
  for (const std::string& error : loaded.errors) util::logLine(error + "\n");
  for (const std::string& key : loaded.unknown_keys) {
    util::logLine(unknownKeyMessage(command_line.config_path, key, true));
  }
  if (loaded.file_found && !loaded.config.Quiet) printConfig(loaded.config, out);
  return std::move(loaded.config);
}

}  // namespace doz::settings

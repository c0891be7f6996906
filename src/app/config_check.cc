#include "app/config_check.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "app/source_selection.h"
#include "capture/filter_check.h"
#include "capture/protocol.h"
#include "delivery/log_service.h"
#include "delivery/sinks.h"
#include "metrics_endpoint/metrics_server.h"
#include "settings/load_config.h"
#include "settings/validate_config.h"
#include "util/os_error.h"
#include "util/quoted_text.h"

namespace doz::app {
namespace {

using Findings = ConfigFindings;

void checkSource(const settings::Config& config, Findings& findings) {
  const SourceKind kind = chooseSource(config);
  if (kind == SourceKind::None) {
    std::string warning =
        "the configuration selects no source, so a run ends at once (set one of -requests, "
        "-apache-replay, -nginx-replay, -apache-log, -pcap-file, -live, or -nginx-log with "
        "-nginx-format)";
    if (!config.NginxLog.empty()) warning += "; -nginx-log is set but -nginx-format is not";
    findings.warnings.push_back(std::move(warning));
  }
  for (std::string& warning : sourceWarnings(config)) {
    findings.warnings.push_back(std::move(warning));
  }
  const bool captures = kind == SourceKind::Live || !config.PcapFile.empty();
  if (!captures) return;
  if (auto compiled = capture::checkFilter(config.Filter, config.SnapshotLen); !compiled) {
    findings.errors.push_back("filter " + util::quoteText(config.Filter) + ": " +
                              compiled.message());
  }
  if (capture::parseProtocol(config.Protocol) == capture::Protocol::Other) {
    findings.warnings.push_back("protocol " + util::quoteText(config.Protocol) +
                                " is neither http nor ajp13, so captured requests are not read");
  }
}

void checkDelivery(const settings::Config& config, Findings& findings) {
  if (config.NatsURL.empty() && config.AccessWatchKey.empty()) {
    findings.errors.push_back("No NATS URL specified (-nats-url)!");
  }
  if (!config.AccessWatchKey.empty()) {
    if (auto ok = delivery::checkLogServiceSettings(config); !ok) {
      findings.errors.push_back(ok.message());
    }
  }
  if (auto choice = delivery::checkSinkChoice(config); !choice) {
    findings.errors.push_back(choice.message());
  }
  if (!config.NatsCA.empty() && ::access(config.NatsCA.c_str(), R_OK) != 0) {
    findings.errors.push_back("cannot read nats-ca " + config.NatsCA + ": " +
                              util::systemErrorText(errno));
  }
}

// The metrics address's form only: whether its port is free shows at the start.
void checkMetrics(const settings::Config& config, Findings& findings) {
  if (config.MetricsAddress.empty()) return;
  if (auto address = metrics_endpoint::splitHostPort(config.MetricsAddress); !address) {
    findings.errors.push_back("metrics address " + util::quoteText(config.MetricsAddress) + ": " +
                              address.message());
  }
}

}  // namespace

ConfigFindings checkConfig(const settings::CommandLine& command_line,
                           const settings::LoadedConfig& loaded) {
  const settings::Config& config = loaded.config;
  Findings findings;
  findings.errors = loaded.errors;
  // A run ignores such a key, but it is most likely a setting misspelt, which would leave
  // that setting at its default: the check refuses it.
  for (const std::string& key : loaded.unknown_keys) {
    findings.errors.push_back(settings::unknownKeyMessage(command_line.config_path, key, false));
  }
  if (!command_line.unread_warning.empty()) {
    findings.warnings.push_back(command_line.unread_warning);
  }
  if (auto valid = settings::validateConfig(config); !valid) {
    findings.errors.push_back(valid.message());
  }
  checkDelivery(config, findings);
  checkSource(config, findings);
  checkMetrics(config, findings);
  return findings;
}

std::vector<std::string> startWarnings(const settings::CommandLine& command_line,
                                       const settings::Config& config) {
  std::vector<std::string> warnings;
  if (!command_line.unread_warning.empty()) warnings.push_back(command_line.unread_warning);
  if (command_line.check_format) return warnings;
  for (std::string& warning : sourceWarnings(config)) warnings.push_back(std::move(warning));
  return warnings;
}

int runConfigCheck(const settings::CommandLine& command_line, std::ostream& out,
                   std::ostream& err) {
  const settings::LoadedConfig loaded = settings::readConfig(command_line);
  settings::printConfig(loaded.config, out);
  out.flush();
  const Findings findings = checkConfig(command_line, loaded);

  std::string report;
  for (const std::string& e : findings.errors) report += "error: " + e + "\n";
  for (const std::string& w : findings.warnings) report += "warning: " + w + "\n";
  if (!findings.errors.empty()) {
    report += "configuration check failed with " + std::to_string(findings.errors.size()) +
              (findings.errors.size() == 1 ? " error\n" : " errors\n");
  }
  err << report << std::flush;
  if (!findings.errors.empty()) return 1;
  out << "configuration ok\n" << std::flush;
  return 0;
}

}  // namespace doz::app

// The one table of settings. Each row names an option, its configuration-file key (the
// Config field name), its type, its help text and where its value lives; the default is
// whatever a default-constructed CommandLine holds (config.h). The command line, the TOML
// overlay, the usage listing and the printout all work from these rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "settings/command_line.h"
#include "settings/config.h"
#include "settings/duration.h"

namespace doz::settings {

enum class SettingType { Bool, Int, String, Duration };

// Where a setting's value lives: a Config field, or (for the start-up options) a field of
// CommandLine outside Config.
using SettingMember =
    std::variant<bool Config::*, int64_t Config::*, std::string Config::*, Duration Config::*,
                 bool CommandLine::*, std::string CommandLine::*>;

// How a value may be shown to the operator.
enum class Shown {
  Plain,
  Secret,  // as eight asterisks when set; never logged
  URL,     // a URL or a comma-separated list of them, passwords masked (util/url_mask.h)
};

struct Setting {
  std::string_view option;  // command-line name, without the minus sign
  std::string_view field;   // Config field name and TOML key; empty outside Config
  SettingMember member;
  std::string_view help;
  Shown shown = Shown::Plain;
};

// Rows in Config field order, then the start-up options. Field order matters: a TOML key
// that matches no field exactly takes the first field equal to it ignoring case.
inline constexpr std::array<Setting, 47> kSettings{{
    {"live", "Live", &Config::Live, "Capture data in real time from a given interface"},
    {"interface", "Interface", &Config::Interface, "Interface to get packets from"},
    {"snapshot-len", "SnapshotLen", &Config::SnapshotLen, "Snapshot Length in Bytes"},
    {"filter", "Filter", &Config::Filter, "PCAP filter expression"},
    {"promiscuous", "Promiscuous", &Config::Promiscuous, "Switch interface into promiscuous mode?"},
    {"nats-url", "NatsURL", &Config::NatsURL, "The URL of the NATS server", Shown::URL},
    {"nats-queue", "NatsQueue", &Config::NatsQueue, "The NATS queue name"},
    {"nats-user", "NatsUser", &Config::NatsUser, "The user for NATS authentication"},
    {"nats-password", "NatsPassword", &Config::NatsPassword, "The password for NATS authentication",
     Shown::Secret},
    {"nats-ca", "NatsCA", &Config::NatsCA, "CA chain for NATS TLS"},
    {"sleep", "SleepFor", &Config::SleepFor,
     "Sleep this long between sending data (only when replaying a file)"},
    {"requests", "RequestsFile", &Config::RequestsFile,
     "CSV file containing requests (IP and URL)"},
    {"use-x-forwarded", "UseXForwardedAsSource", &Config::UseXForwardedAsSource,
     "Use the IP address in X-Forwarded-For as source"},
    {"quiet", "Quiet", &Config::Quiet, "Be quiet"},
    {"protocol", "Protocol", &Config::Protocol, "which protocol to parse: http or ajp13"},
    {"trace", "Trace", &Config::Trace, "Trace the packet capturing"},
    {"apache-log", "ApacheLog", &Config::ApacheLog, "Parse an Apache Log file"},
    {"apache-replay", "ApacheReplay", &Config::ApacheReplay,
     "Apache log file to replay into the system"},
    {"nginx-log", "NginxLog", &Config::NginxLog, "Nginx log file to tail"},
    {"nginx-format", "NginxLogFormat", &Config::NginxLogFormat, "The nginx log file format"},
    {"nginx-replay", "NginxReplay", &Config::NginxReplay, "Replay this nginx logfile"},
    {"hostname", "HostName", &Config::HostName, "Override the captured hostname with this one"},
    {"access-watch-key", "AccessWatchKey", &Config::AccessWatchKey,
     "API key of the outside log-analysis service", Shown::Secret},
    {"rpc-address", "RPCAddress", &Config::RPCAddress,
     "The address where the RPC server is listening"},
    {"reconnect-to-nats-after", "ReconnectToNatsAfter", &Config::ReconnectToNatsAfter,
     "reconnect to nats after this time periodically"},
    {"reset-live-cap-after", "ResetLiveCaptureAfter", &Config::ResetLiveCaptureAfter,
     "reset the live capture setup after this amount of time"},
    {"log-service-url", "LogServiceURL", &Config::LogServiceURL,
     "Base URL of the log-analysis service", Shown::URL},
    {"log-service-ca", "LogServiceCA", &Config::LogServiceCA, "CA file for the log service's TLS"},
    {"metrics-address", "MetricsAddress", &Config::MetricsAddress,
     "Serve metrics and health over HTTP on this HOST:PORT (empty: off)"},
    {"nats-stream", "NatsStream", &Config::NatsStream,
     "Publish through this JetStream stream with acknowledgements (empty: plain publish)"},
    {"nats-stream-replicas", "NatsStreamReplicas", &Config::NatsStreamReplicas,
     "Replicas of the JetStream stream when it is created"},
    {"state-file", "StateFile", &Config::StateFile,
     "Keep the position of a followed log in this file across restarts"},
    {"pcap-file", "PcapFile", &Config::PcapFile,
     "Read packets from this capture file (pcap or pcapng) instead of an interface"},
    {"dead-letter-subject", "DeadLetterSubject", &Config::DeadLetterSubject,
     "Publish input that could not be parsed to this NATS subject (empty: off)"},
    {"max-line-bytes", "MaxLineBytes", &Config::MaxLineBytes,
     "Longest line of a followed log that is kept; longer lines are skipped"},
    {"reassemble", "Reassemble", &Config::Reassemble,
     "Read each TCP stream in order: request heads across segments, pipelined requests, re-sent "
     "segments once (live capture and -pcap-file)"},
    {"reassembly-max-head", "ReassemblyMaxHead", &Config::ReassemblyMaxHead,
     "Longest request head kept when reassembling, in bytes; a longer head is dropped and "
     "counted"},
    {"reassembly-max-flows", "ReassemblyMaxFlows", &Config::ReassemblyMaxFlows,
     "TCP flows followed at once when reassembling; the least recently active flow makes room"},
    {"reassembly-max-flow-pending", "ReassemblyMaxFlowPending", &Config::ReassemblyMaxFlowPending,
     "Bytes one flow keeps ahead of a missing segment when reassembling"},
    {"reassembly-max-pending", "ReassemblyMaxPending", &Config::ReassemblyMaxPending,
     "Bytes all flows keep ahead of missing segments when reassembling"},
    {"reassembly-max-head-bytes", "ReassemblyMaxHeadBytes", &Config::ReassemblyMaxHeadBytes,
     "Bytes of unfinished request heads all flows keep when reassembling"},
    {"reassembly-gap-wait", "ReassemblyGapWait", &Config::ReassemblyGapWait,
     "Capture time a missing segment is waited for before its bytes count as lost"},
    {"reassembly-idle", "ReassemblyIdle", &Config::ReassemblyIdle,
     "Capture time after which a quiet TCP flow is forgotten"},
    {"config", "", &CommandLine::config_path, "The location of the TOML config file"},
    {"version", "", &CommandLine::version, "Show version information"},
    {"check", "", &CommandLine::check,
     "Check the options and the configuration file, open nothing, and exit"},
    {"check-format", "", &CommandLine::check_format,
     "Check the log against its format (first 1000 lines), publish nothing, and exit"},
}};

constexpr SettingType typeOf(const Setting& setting) {
  switch (setting.member.index()) {
    case 0:
    case 4:
      return SettingType::Bool;
    case 1:
      return SettingType::Int;
    case 3:
      return SettingType::Duration;
    default:
      return SettingType::String;
  }
}

// The word for a setting's type in the usage listing, the example configuration and the
// manual page: "bool", "int", "string" or "duration".
constexpr std::string_view typeWord(SettingType type) {
  switch (type) {
    case SettingType::Bool:
      return "bool";
    case SettingType::Int:
      return "int";
    case SettingType::Duration:
      return "duration";
    case SettingType::String:
      break;
  }
  return "string";
}

// The row of a command-line option name, or nullptr.
constexpr const Setting* findOption(std::string_view option) {
  for (const Setting& s : kSettings) {
    if (s.option == option) return &s;
  }
  return nullptr;
}

// The index in kSettings of the row whose Config field name is exactly `field`, or -1.
constexpr int fieldIndex(std::string_view field) {
  if (field.empty()) return -1;
  for (size_t i = 0; i < kSettings.size(); ++i) {
    if (kSettings[i].field == field) return static_cast<int>(i);
  }
  return -1;
}

// The row whose Config field name is exactly `field`, or nullptr.
inline const Setting* findField(std::string_view field) {
  const int index = fieldIndex(field);
  return index < 0 ? nullptr : &kSettings[static_cast<size_t>(index)];
}

// The row a configuration-file key sets: the field named exactly `key`, else the first
// field (in field order) equal to `key` ignoring letter case (Unicode simple case
// folding, so the Kelvin sign matches k and the long s matches s); nullptr for none.
const Setting* findTomlKey(std::string_view key);

// The row a configuration-file key that findTomlKey does not know was most likely meant
// for, or nullptr when none is close. Keys are compared with the field names and the option
// names (so "nginx-format" leads to NginxLogFormat) by edit distance, ignoring ASCII letter
// case, with one swap of two neighbouring bytes counting as one edit. A row is close when
// at most a quarter of its name's bytes (at least one, at most three) differ; of several,
// the nearest, a field name before an option name, then the first in table order.
const Setting* closestTomlKey(std::string_view key);

// Calls f(T&) with the setting's value inside `command_line`.
template <typename F>
void visitValue(const Setting& setting, CommandLine& command_line, F&& f) {
  std::visit(
      [&](auto member) {
        using Owner =
            std::conditional_t<std::is_same_v<decltype(member), bool CommandLine::*> ||
                                   std::is_same_v<decltype(member), std::string CommandLine::*>,
                               CommandLine, Config>;
        if constexpr (std::is_same_v<Owner, CommandLine>) {
          f(command_line.*member);
        } else {
          f(command_line.options.*member);
        }
      },
      setting.member);
}

// Calls f(T&) with the setting's Config field; returns false (calling nothing) for a
// setting outside Config.
template <typename ConfigT, typename F>
bool visitField(const Setting& setting, ConfigT& config, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<ConfigT>, Config>);
  return std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), bool CommandLine::*> ||
                      std::is_same_v<decltype(member), std::string CommandLine::*>) {
          return false;
        } else {
          f(config.*member);
          return true;
        }
      },
      setting.member);
}

// The text of a value as the printout and the usage listing show it: true/false,
// decimal, the duration text form, or the string itself.
std::string valueText(bool value);
std::string valueText(int64_t value);
std::string valueText(const Duration& value);
std::string valueText(const std::string& value);

// The value as the operator may see it: a set Secret as eight asterisks (an empty one as
// nothing), a URL with its passwords masked, anything else as valueText.
std::string shownText(const Setting& setting, const std::string& text);

// The setting's default (the value in a default-constructed CommandLine) as text.
std::string defaultText(const Setting& setting);
// Whether the default is its type's zero value (false, 0, "", 0s).
bool defaultIsZero(const Setting& setting);

}  // namespace doz::settings

// The process-wide settings record. Built once on the main thread, then handed out as
// `const Config&` and read without locks.
#pragma once

#include <cstdint>
#include <string>

#include "settings/duration.h"

namespace doz::settings {

struct Config {
  bool Live = false;
  std::string Interface = "eth0";
  int64_t SnapshotLen = 8192;
  std::string Filter = "tcp";
  bool Promiscuous = false;
  std::string NatsURL = "nats://127.0.0.1:4222";
  std::string NatsQueue = "requests";
  std::string NatsUser;
  std::string NatsPassword;  // secret: never printed in the clear
  std::string NatsCA;
  Duration SleepFor{};
  std::string RequestsFile;
  bool UseXForwardedAsSource = false;
  bool Quiet = true;
  std::string Protocol = "http";
  bool Trace = false;
  std::string ApacheLog;
  std::string ApacheReplay;
  std::string NginxLog;
  std::string NginxLogFormat;
  std::string NginxReplay;
  std::string HostName;
  std::string AccessWatchKey;  // secret: never printed in the clear
  std::string RPCAddress;
  Duration ReconnectToNatsAfter{};
  Duration ResetLiveCaptureAfter{613 * Duration::kSecond};
  // Where the log-analysis service lives, and the CA file that vouches for it.
  std::string LogServiceURL;
  std::string LogServiceCA;
  // Opt-in additions; each is off (or today's behaviour) at its default.
  std::string MetricsAddress;               // HOST:PORT of the metrics and health endpoint
  std::string NatsStream;                   // JetStream stream for acknowledged delivery
  int64_t NatsStreamReplicas = 1;           // replicas of a stream this program creates
  std::string StateFile;                    // where a followed log's position is kept
  std::string PcapFile;                     // a capture file to read instead of an interface
  std::string DeadLetterSubject;            // NATS subject for inputs that became no record
  int64_t MaxLineBytes = 16 * 1024 * 1024;  // longest followed-log line kept
  // TCP stream reassembly on the capture path (live and PcapFile); the limits bound its memory.
  bool Reassemble = false;                             // read each TCP stream in order
  int64_t ReassemblyMaxHead = 64 * 1024;               // longest request head kept
  int64_t ReassemblyMaxFlows = 256 * 1024;             // flows followed at once
  int64_t ReassemblyMaxFlowPending = 256 * 1024;       // bytes one flow keeps past a gap
  int64_t ReassemblyMaxPending = 64 * 1024 * 1024;     // bytes all flows keep past gaps
  int64_t ReassemblyMaxHeadBytes = 256 * 1024 * 1024;  // unfinished heads, all flows
  Duration ReassemblyGapWait{5 * Duration::kSecond};   // capture time a gap is waited for
  Duration ReassemblyIdle{60 * Duration::kSecond};     // capture time a quiet flow is kept
};

}  // namespace doz::settings

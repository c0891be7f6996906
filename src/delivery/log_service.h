// LogService: forwards every record to the outside log-analysis service as one JSON
// document, POSTed over HTTPS to <LogServiceURL>/1.1/log with the key in "Api-Key".
//
// The exchange is synchronous and fire-and-forget: the caller waits for it but learns
// nothing of its outcome. The service's answer, whatever its status, is ignored; a transport
// failure (no connection, TLS or certificate failure, proxy failure, time limit) leaves one
// log line naming the method, the URL and the cause. Nothing is retried or queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "record/request.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/result.h"

struct curl_slist;

namespace doz::delivery {

// The document for one record, in the program's JSON text form with keys in byte order:
// {"request":{"address":Source,"headers":{...},"method":Method,"protocol":Protocol,
//  "scheme":"https","time":CreatedAt,"url":Url},"response":{"status":"200"}}
// "headers" holds Accept, Accept-Encoding, Accept-Language, Cookie, Host, Referer,
// User-Agent, Via, X-Forwarded-For and X-Requested-With, each only when not empty.
// "time" is CreatedAt in the process's local zone as RFC 3339 with trailing fraction zeros
// dropped. With `mask_cookie` a non-empty Cookie reads "********" (the operator's copy).
// Fails (Invalid) only when the time cannot be written. Thread-safe.
util::Result<std::string> logDocument(const record::Request& request, bool mask_cookie);

struct LogServiceOptions {
  std::string key;      // the API key (AccessWatchKey)
  std::string url;      // the service's https base URL (LogServiceURL)
  std::string ca_file;  // PEM file of the only trusted roots; empty: the system's roots
};

// The options the log service cannot start without, checked without opening anything:
// the key and an https URL (Usage errors), and a readable CA file when one is named
// (NotFound). Messages show the URL with its password masked and never the key.
util::Status checkLogServiceSettings(const LogServiceOptions& options);

class LogService {
 public:
  // Connect time limit and limit of one whole exchange; expiry counts as a transport failure.
  static constexpr long kConnectTimeoutMs = 5'000;
  static constexpr long kExchangeTimeoutMs = 10'000;

  // Needs what checkLogServiceSettings checks; the CA file, when set, names a PEM file
  // whose certificates are then the only trusted roots (else the system's roots). The
  // peer's certificate and host name are always verified. Every document is echoed, with a
  // line break, on `echo`. `clock` times the abort of abortAfter() and must outlive the
  // service.
  static util::Result<std::unique_ptr<LogService>> create(const LogServiceOptions& options,
                                                          util::Clock& clock,
                                                          std::FILE* echo = stdout);
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // Echoes the record's document (Cookie masked) and POSTs it (Cookie in full); returns when
  // the exchange has ended or failed: true when the service answered with a 2xx status.
  // Never throws. Thread-safe: exchanges take turns on one connection.
  bool writeLogToWatch(const record::Request& request);

  // Ends every exchange still running `after_nanos` from now (as a transport failure), and
  // every later one at once: used when the program stops, so a POST cannot outlast the
  // stop's bound. Thread-safe.
  void abortAfter(int64_t after_nanos);

  // The URL documents are POSTed to.
  const std::string& endpoint() const { return endpoint_; }

 private:
  // When exchanges are aborted: the clock's monotonic time (ns); max while not stopping.
  struct AbortTime {
    util::Clock& clock;
    std::atomic<int64_t> at{INT64_MAX};
  };

  explicit LogService(util::Clock& clock) : abort_{clock} {}
  bool post(const std::string& body);

  std::string endpoint_;
  std::string shown_endpoint_;  // endpoint_ as log lines show it: password masked
  util::Mutex echo_mutex_;      // keeps echoed documents whole
  std::FILE* echo_ DOZ_PT_GUARDED_BY(echo_mutex_) = stdout;

  // The HTTP client: one exchange at a time.
  util::Mutex curl_mutex_;
  void* curl_ DOZ_GUARDED_BY(curl_mutex_) = nullptr;  // CURL*, reused so the connection is kept
  ::curl_slist* headers_ DOZ_GUARDED_BY(curl_mutex_) = nullptr;
  char error_buffer_[256] DOZ_GUARDED_BY(curl_mutex_) = {};
  AbortTime abort_;
};

}  // namespace doz::delivery

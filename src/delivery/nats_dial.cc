#include "delivery/nats_dial.h"

#include <cerrno>
#include <cstdio>

#include "delivery/nats_dial_failure.h"
#include "delivery/nats_discovered_servers.h"
#include "delivery/nats_errors.h"
#include "util/os_error.h"
#include "util/quoted_text.h"
#include "util/sink_endpoints.h"
#include "util/trim.h"

namespace doz::delivery {
namespace {

// The blanks around a server in the comma-separated list, as C's isspace knows them.
bool isListBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

util::Error clientError(natsStatus status) {
  return util::makeError(natsErrorFromStatus(status).text, util::ErrorKind::Unavailable);
}

}  // namespace

std::vector<std::string> splitServers(std::string_view url) {
  std::vector<std::string> servers;
  while (true) {
    size_t comma = url.find(',');
    std::string_view part = util::trimIf(url.substr(0, comma), isListBlank);
    if (!part.empty()) servers.emplace_back(part);
    if (comma == std::string_view::npos) break;
    url.remove_prefix(comma + 1);
  }
  return servers;
}

util::Result<std::string> readCAFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return util::pathError("open", path, errno, util::ErrorKind::NotFound);
  std::string content;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return util::pathError("read", path, err);
  return content;
}

util::Result<natsConnection*> openNatsConnection(const NatsOptions& options, bool explain_failure,
                                                 std::shared_ptr<NatsLinkEvents> events,
                                                 std::string* hint) {
  if (hint != nullptr) hint->clear();
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return clientError(s);
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);

  std::vector<std::string> servers = splitServers(options.url);
  std::vector<const char*> server_ptrs;
  bool tls_scheme = false;
  for (const std::string& s : servers) {
    server_ptrs.push_back(s.c_str());
    if (parseServer(s).scheme == "tls") tls_scheme = true;
  }

  natsStatus s =
      natsOptions_SetServers(opts.get(), server_ptrs.data(), static_cast<int>(server_ptrs.size()));
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts.get(), true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), kNatsMaxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), kNatsReconnectWaitMillis);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), kNatsConnectTimeoutMillis);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts.get(), kNatsPingIntervalMillis);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts.get(), kNatsMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.get(), kNatsReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetIOBufSize(opts.get(), kNatsIOBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetVerbose(opts.get(), false);
  if (s == NATS_OK) s = natsOptions_SetPedantic(opts.get(), false);
  if (s != NATS_OK) return clientError(s);

  const bool credentials = !options.user.empty() && !options.password.empty();
  if (credentials) {
    s = natsOptions_SetUserInfo(opts.get(), options.user.c_str(), options.password.c_str());
    if (s != NATS_OK) return clientError(s);
  }
  // The CA counts only together with user and password; otherwise it is not even read.
  // TLS 1.2 is the lowest version: nats.c offers no setting for it, and the OpenSSL 3 it
  // uses refuses older versions at its default security level.
  if (credentials && !options.ca_file.empty()) {
    util::Result<std::string> pem = readCAFile(options.ca_file);
    if (!pem)
      return util::makeError("nats: error loading or parsing rootCA file: " + pem.message(),
                             pem.kind());
    s = natsOptions_SetSecure(opts.get(), true);
    if (s == NATS_OK &&
        (pem->empty() || natsOptions_SetCATrustedCertificates(opts.get(), pem->c_str()) != NATS_OK))
      return util::makeError(
          "nats: failed to parse root certificate from " + util::quoteText(options.ca_file),
          util::ErrorKind::Invalid);
  } else if (tls_scheme) {
    s = natsOptions_SetSecure(opts.get(), true);
  }
  if (s != NATS_OK) return clientError(s);

  // The servers' endpoints are left out of a live capture before the first dial: the client
  // sends the user and password as soon as a connection is made (and at every reconnect).
  for (const std::string& server : servers) util::sinkEndpoints().addTarget(server, "4222");
  s = natsOptions_SetDiscoveredServersCB(opts.get(), onDiscoveredServers, nullptr);
  if (s != NATS_OK) return clientError(s);

  std::unique_ptr<NatsEventsShare> share;
  if (events) {
    share = std::make_unique<NatsEventsShare>(std::move(events));
    s = setLinkEventCallbacks(opts.get(), share.get());
    if (s != NATS_OK) return clientError(s);
  }

  natsConnection* conn = nullptr;
  s = natsConnection_Connect(&conn, opts.get());
  if (s == NATS_OK) {
    (void)share.release();  // deleted by the closed callback
    addDiscoveredServers(conn);
    return conn;
  }

  NatsError error = natsErrorFromStatus(s);
  if (error.code == NatsErrorCode::NoServers && explain_failure) {
    DialFailure last;
    for (const std::string& server : servers) {
      DialFailure failure = dialFailure(parseServer(server), kNatsConnectTimeoutMillis);
      if (!failure.cause.empty()) last = std::move(failure);
    }
    if (!last.cause.empty()) error.text = std::move(last.cause);
    if (hint != nullptr) *hint = std::move(last.hint);
  }
  // The client's texts carry no credentials; make sure a password can never leak.
  if (!options.password.empty()) {
    for (size_t at; (at = error.text.find(options.password)) != std::string::npos;)
      error.text.replace(at, options.password.size(), "********");
  }
  return util::makeError(std::move(error.text), util::ErrorKind::Unavailable);
}

}  // namespace doz::delivery

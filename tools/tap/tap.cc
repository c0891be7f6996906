// dozorovudid-tap: reads what the sensor publishes on NATS back as text, one line each.
//
// Records (subject -subject) are decoded and printed as their JSON form; fingerprint
// documents (subject -fingerprints) and the messages of a -raw subject (such as the dead
// letters, already JSON) are printed as received. Standard output is flushed after every
// line, so the tool can be piped into other programs while it runs.
//
// With -top URL it shows the sensor's metrics endpoint instead, as a live view (top_view.h).
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record/request.h"
#include "settings/duration.h"
#include "top_view.h"
#include "util/url_mask.h"

namespace {

constexpr const char* kUsage =
    "Usage: dozorovudid-tap [options]\n"
    "  -nats-url URL        NATS server(s) to read from (default \"nats://127.0.0.1:4222\")\n"
    "  -subject NAME        subject of the request records (default \"requests\")\n"
    "  -fingerprints NAME   subject of the fingerprint documents (default \"fingerprints_vex\")\n"
    "  -raw NAME            also print the messages of this subject as received, e.g. the\n"
    "                       dead letters of -dead-letter-subject (default none)\n"
    "  -count N             exit 0 after N records and raw messages (default 0: run until\n"
    "                       stopped)\n"
    "  -timeout D           give up after the duration D, e.g. 30s (exit 1 when -count was\n"
    "                       not reached, else 0; default 0: no limit)\n"
    "  -top URL             instead: a live view of the sensor's metrics endpoint at URL\n"
    "                       (e.g. http://127.0.0.1:9100), redrawn every second until Ctrl-C\n"
    "  -top-iterations N    with -top: exit after N screens (default 0: run until stopped)\n"
    "                       With -top, -raw NAME counts the dead letters arriving on NAME\n"
    "                       and shows the reason of the last one.\n";

struct Options {
  std::string url = "nats://127.0.0.1:4222";
  std::string subject = "requests";
  std::string fingerprints = "fingerprints_vex";
  std::string raw;
  uint64_t count = 0;
  int64_t timeout_nanos = 0;
  std::string top_url;
  uint64_t top_iterations = 0;
};

// What the message callbacks share with the main thread.
struct Tap {
  std::mutex mutex;
  std::condition_variable done;  // signalled under mutex when `records` reaches the count
  uint64_t records = 0;          // guarded by mutex: records and raw messages printed
  uint64_t wanted = 0;
  std::string subject;
};

void writeLine(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void onRecord(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* tap = static_cast<Tap*>(closure);
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  std::span<const uint8_t> bytes(data, static_cast<size_t>(natsMsg_GetDataLength(msg)));
  doz::record::Request request;
  doz::util::Status decoded = request.Unmarshal(bytes);
  natsMsg_Destroy(msg);
  std::lock_guard lock(tap->mutex);
  if (tap->wanted > 0 && tap->records >= tap->wanted) return;  // exiting: print no more
  if (!decoded) {
    writeLine(stderr, "Failed to decode record on " + tap->subject + ": " + decoded.message());
    return;
  }
  writeLine(stdout, doz::record::toJSON(request));
  if (++tap->records == tap->wanted) tap->done.notify_all();
}

void onFingerprint(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* tap = static_cast<Tap*>(closure);
  std::string_view text(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  std::lock_guard lock(tap->mutex);
  writeLine(stdout, text);
  natsMsg_Destroy(msg);
}

void onRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* tap = static_cast<Tap*>(closure);
  std::string_view text(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  std::lock_guard lock(tap->mutex);
  if (tap->wanted == 0 || tap->records < tap->wanted) {
    writeLine(stdout, text);
    if (++tap->records == tap->wanted) tap->done.notify_all();
  }
  natsMsg_Destroy(msg);
}

void onDeadLetter(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  std::string_view text(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  static_cast<doz::tap::DeadLetterWatch*>(closure)->add(text);
  natsMsg_Destroy(msg);
}

// -top, with the letters of -raw counted on the screen when it names a subject.
int runTopView(const Options& opts) {
  if (opts.raw.empty()) return doz::tap::runTop(opts.top_url, opts.top_iterations);
  static doz::tap::DeadLetterWatch letters(opts.raw);  // static: a callback may outlive main
  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_ConnectTo(&conn, opts.url.c_str());
  if (s == NATS_OK)
    s = natsConnection_Subscribe(&sub, conn, opts.raw.c_str(), onDeadLetter, &letters);
  if (s == NATS_OK) s = natsConnection_Flush(conn);
  if (s != NATS_OK) {
    std::fprintf(stderr, "dozorovudid-tap: %s: %s\n", doz::util::maskURLList(opts.url).c_str(),
                 natsStatus_GetText(s));
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(conn);
    return 1;
  }
  natsSubscription_SetPendingLimits(sub, -1, -1);
  const int status = doz::tap::runTop(opts.top_url, opts.top_iterations, &letters);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn);
  return status;
}

// Accepts "-name value", "-name=value" and the same with two dashes. Returns the exit
// status to end with, or nothing to go on.
std::optional<int> parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-h" || arg == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    const bool known = name == "-nats-url" || name == "-subject" || name == "-fingerprints" ||
                       name == "-raw" || name == "-count" || name == "-timeout" || name == "-top" ||
                       name == "-top-iterations";
    if (!known || !value) {
      std::fprintf(stderr,
                   known ? "flag needs an argument: %s\n" : "flag provided but not defined: %s\n",
                   std::string(name).c_str());
      std::fputs(kUsage, stderr);
      return 2;
    }
    std::string v(*value);
    if (name == "-nats-url") {
      opts.url = v;
    } else if (name == "-subject") {
      opts.subject = v;
    } else if (name == "-fingerprints") {
      opts.fingerprints = v;
    } else if (name == "-raw") {
      opts.raw = v;
    } else if (name == "-top") {
      opts.top_url = v;
    } else if (name == "-count" || name == "-top-iterations") {
      char* end = nullptr;
      const uint64_t n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || v[0] == '-') {
        std::fprintf(stderr, "invalid value \"%s\" for flag %s\n", v.c_str(),
                     std::string(name).c_str());
        return 2;
      }
      (name == "-count" ? opts.count : opts.top_iterations) = n;
    } else {
      auto d = doz::settings::Duration::parse(v);
      if (!d) {
        std::fprintf(stderr, "invalid value \"%s\" for flag -timeout: %s\n", v.c_str(),
                     d.message().c_str());
        return 2;
      }
      opts.timeout_nanos = d->ns;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (std::optional<int> status = parseArgs(argc, argv, opts)) return *status;
  if (!opts.top_url.empty()) return runTopView(opts);

  static Tap tap;  // static: a callback may still run while main returns
  tap.wanted = opts.count;
  tap.subject = opts.subject;
  natsConnection* conn = nullptr;
  natsSubscription* records = nullptr;
  natsSubscription* fingerprints = nullptr;
  natsSubscription* raw = nullptr;
  natsStatus s = natsConnection_ConnectTo(&conn, opts.url.c_str());
  if (s == NATS_OK)
    s = natsConnection_Subscribe(&records, conn, opts.subject.c_str(), onRecord, &tap);
  if (s == NATS_OK && !opts.fingerprints.empty())
    s = natsConnection_Subscribe(&fingerprints, conn, opts.fingerprints.c_str(), onFingerprint,
                                 &tap);
  if (s == NATS_OK && !opts.raw.empty())
    s = natsConnection_Subscribe(&raw, conn, opts.raw.c_str(), onRaw, &tap);
  if (s == NATS_OK) s = natsConnection_Flush(conn);
  if (s != NATS_OK) {
    std::fprintf(stderr, "dozorovudid-tap: %s: %s\n", doz::util::maskURLList(opts.url).c_str(),
                 natsStatus_GetText(s));
    return 1;
  }
  if (records) natsSubscription_SetPendingLimits(records, -1, -1);
  if (fingerprints) natsSubscription_SetPendingLimits(fingerprints, -1, -1);
  if (raw) natsSubscription_SetPendingLimits(raw, -1, -1);

  int status = 0;
  {
    std::unique_lock lock(tap.mutex);
    auto reached = [&] { return opts.count > 0 && tap.records >= opts.count; };
    if (opts.timeout_nanos > 0) {
      bool ok = tap.done.wait_for(lock, std::chrono::nanoseconds(opts.timeout_nanos), reached);
      status = (opts.count > 0 && !ok) ? 1 : 0;
    } else {
      tap.done.wait(lock, reached);  // without -count: until stopped from outside
    }
  }
  // Quiet the callbacks before the state they use goes away.
  if (records) natsSubscription_Unsubscribe(records);
  if (fingerprints) natsSubscription_Unsubscribe(fingerprints);
  if (raw) natsSubscription_Unsubscribe(raw);
  natsSubscription_Destroy(records);
  natsSubscription_Destroy(fingerprints);
  natsSubscription_Destroy(raw);
  natsConnection_Destroy(conn);
  return status;
}

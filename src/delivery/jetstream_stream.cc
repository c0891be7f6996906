#include "delivery/jetstream_stream.h"

#include <memory>
#include <vector>

#include "delivery/nats_errors.h"
#include "util/log.h"

namespace doz::delivery {
namespace {

constexpr int64_t kDuplicateWindowNanos = 5LL * 60 * 1'000'000'000;
constexpr int64_t kMaxReplicas = 5;  // JetStream's own limit

std::string clientText(natsStatus status) { return natsErrorFromStatus(status).text; }

struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct StreamInfoDeleter {
  void operator()(jsStreamInfo* info) const { jsStreamInfo_Destroy(info); }
};

}  // namespace

bool subjectMatches(std::string_view filter, std::string_view subject) {
  for (;;) {
    const size_t filter_dot = filter.find('.');
    const size_t subject_dot = subject.find('.');
    const std::string_view filter_token = filter.substr(0, filter_dot);
    if (filter_token == ">" && filter_dot == std::string_view::npos) return !subject.empty();
    if (filter_token != "*" && filter_token != subject.substr(0, subject_dot)) return false;
    if (subject.empty()) return false;
    const bool filter_ends = filter_dot == std::string_view::npos;
    const bool subject_ends = subject_dot == std::string_view::npos;
    if (filter_ends || subject_ends) return filter_ends && subject_ends;
    filter.remove_prefix(filter_dot + 1);
    subject.remove_prefix(subject_dot + 1);
  }
}

util::Status checkStreamSettings(const JetStreamOptions& options) {
  if (options.replicas < 1 || options.replicas > kMaxReplicas) {
    return util::makeError(
        "-nats-stream-replicas must be between 1 and 5, not " + std::to_string(options.replicas),
        util::ErrorKind::Invalid);
  }
  return {};
}

util::Status ensureStream(natsConnection* conn, const std::string& name, const std::string& subject,
                          int64_t replicas) {
  jsCtx* raw = nullptr;
  if (natsStatus s = natsConnection_JetStream(&raw, conn, nullptr); s != NATS_OK)
    return util::makeError("stream " + name + ": " + clientText(s), util::ErrorKind::Unavailable);
  std::unique_ptr<jsCtx, JsDeleter> js(raw);

  jsStreamInfo* found = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&found, js.get(), name.c_str(), nullptr, &code);
  std::unique_ptr<jsStreamInfo, StreamInfoDeleter> info(found);
  if (s == NATS_OK) {
    std::vector<std::string_view> filters;
    if (info->Config != nullptr) {
      for (int i = 0; i < info->Config->SubjectsLen; ++i)
        filters.emplace_back(info->Config->Subjects[i]);
    }
    if (filters.empty()) filters.emplace_back(name);  // a stream without subjects takes its name
    std::string listed;
    for (std::string_view filter : filters) {
      if (subjectMatches(filter, subject)) return {};
      listed += (listed.empty() ? "" : ", ") + std::string(filter);
    }
    return util::makeError("stream " + name + " does not take the subject " + subject +
                               " (its subjects: " + listed + ")",
                           util::ErrorKind::Invalid);
  }
  if (s == NATS_NO_RESPONDERS || code == JSNotEnabledErr || code == JSNotEnabledForAccountErr) {
    return util::makeError("the NATS server has no JetStream, which -nats-stream " + name +
                               " needs (start nats-server with -js)",
                           util::ErrorKind::Unavailable);
  }
  if (code != JSStreamNotFoundErr)
    return util::makeError("stream " + name + ": " + clientText(s), util::ErrorKind::Unavailable);

  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {subject.c_str()};
  config.Name = name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = replicas;
  config.Duplicates = kDuplicateWindowNanos;
  jsStreamInfo* created = nullptr;
  s = js_AddStream(&created, js.get(), &config, nullptr, &code);
  info.reset(created);
  if (s != NATS_OK) {
    return util::makeError(
        "cannot create stream " + name + " for the subject " + subject + ": " + clientText(s),
        util::ErrorKind::Unavailable);
  }
  util::logf(
      "created stream %s for the subject %s (file storage, %lld replicas, duplicate "
      "window 5m0s)\n",
      name.c_str(), subject.c_str(), static_cast<long long>(replicas));
  return {};
}

}  // namespace doz::delivery

#include "support/jetstream_reader.h"

#include <algorithm>
#include <memory>

#include "support/process.h"

namespace doz::test {
namespace {

struct InfoDeleter {
  void operator()(jsStreamInfo* info) const { jsStreamInfo_Destroy(info); }
};
using Info = std::unique_ptr<jsStreamInfo, InfoDeleter>;

natsConnection* connectTo(const std::string& urls) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsConnection* conn = nullptr;
  std::vector<std::string> servers;
  for (size_t start = 0; start <= urls.size();) {
    const size_t comma = std::min(urls.find(',', start), urls.size());
    if (comma > start) servers.push_back(urls.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<const char*> server_ptrs;
  for (const std::string& server : servers) server_ptrs.push_back(server.c_str());
  natsOptions_SetServers(opts, server_ptrs.data(), static_cast<int>(server_ptrs.size()));
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetMaxReconnect(opts, 120);
  natsOptions_SetReconnectWait(opts, 250);
  if (natsConnection_Connect(&conn, opts) != NATS_OK) conn = nullptr;
  natsOptions_Destroy(opts);
  return conn;
}

}  // namespace

JetStreamReader::JetStreamReader(const std::string& urls) {
  conn_ = connectTo(urls);
  if (conn_ != nullptr && natsConnection_JetStream(&js_, conn_, nullptr) != NATS_OK) js_ = nullptr;
}

JetStreamReader::~JetStreamReader() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(conn_);
}

int64_t JetStreamReader::messages(const std::string& stream) {
  if (!ok()) return -1;
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&raw, js_, stream.c_str(), nullptr, &code) != NATS_OK) return -1;
  Info info(raw);
  return static_cast<int64_t>(info->State.Msgs);
}

int64_t JetStreamReader::waitForMessages(const std::string& stream, int64_t n,
                                         std::chrono::milliseconds timeout) {
  int64_t seen = -1;
  waitUntil(
      [&] {
        seen = messages(stream);
        return seen >= n;
      },
      timeout);
  return seen;
}

std::vector<StoredMessage> JetStreamReader::readOnce(const std::string& stream) {
  std::vector<StoredMessage> out;
  if (!ok()) return out;
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&raw, js_, stream.c_str(), nullptr, &code) != NATS_OK) return out;
  Info info(raw);
  const uint64_t count = info->State.Msgs;
  if (count == 0 || info->Config->SubjectsLen < 1) return out;
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = stream.c_str();
  sub_options.Ordered = true;
  natsSubscription* sub = nullptr;
  if (js_SubscribeSync(&sub, js_, info->Config->Subjects[0], nullptr, &sub_options, &code) !=
      NATS_OK)
    return out;
  natsSubscription_SetPendingLimits(sub, -1, -1);
  out.reserve(count);
  while (out.size() < count) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, 10000) != NATS_OK) break;
    StoredMessage stored;
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) stored.id = id;
    stored.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    out.push_back(std::move(stored));
    natsMsg_Destroy(msg);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

std::vector<StoredMessage> JetStreamReader::readAll(const std::string& stream) {
  // Just after a cluster node came back, the stream's leader may still be moving: asking
  // for its state or making the consumer then fails for a moment. Read again until a read
  // is whole (as many messages as the stream said it holds) or the time is up.
  std::vector<StoredMessage> out;
  waitUntil(
      [&] {
        const int64_t before = messages(stream);
        out = readOnce(stream);
        return before > 0 && static_cast<int64_t>(out.size()) >= before;
      },
      std::chrono::seconds(60));
  return out;
}

bool JetStreamReader::addStream(const std::string& stream, const std::string& subject,
                                int replicas) {
  if (!ok()) return false;
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {subject.c_str()};
  config.Name = stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = replicas;
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const bool added = js_AddStream(&raw, js_, &config, nullptr, &code) == NATS_OK;
  Info info(raw);
  return added;
}

bool JetStreamReader::deleteStream(const std::string& stream) {
  if (!ok()) return false;
  jsErrCode code = static_cast<jsErrCode>(0);
  return js_DeleteStream(js_, stream.c_str(), nullptr, &code) == NATS_OK;
}

}  // namespace doz::test

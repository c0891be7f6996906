// The floor for acknowledged delivery: nats.c's asynchronous JetStream publish alone, with
// nothing of the sensor around it. Publishes every line of a log as one message (payload:
// the line; Nats-Msg-Id: its byte offset) with the same fixed window of unacknowledged
// messages the sensor keeps, and waits for every acknowledgement.
//
//   jetstream_floor URL STREAM SUBJECT LOG     recreate the stream, publish, report
//   jetstream_floor URL STREAM SUBJECT --recreate
//                                              delete and create the stream, nothing else
//   jetstream_floor URL STREAM SUBJECT --count print the stream's message count
//
// The stream is made as the sensor makes it: file storage, one replica, five minutes of
// duplicate window.
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kWindow = 4096;
constexpr int64_t kAckWaitMillis = 5000;
constexpr int64_t kDuplicateWindowNanos = 5LL * 60 * 1'000'000'000;

std::atomic<uint64_t> acknowledged{0};
std::atomic<uint64_t> failed{0};

void onAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr*, void*) {
  if (ack != nullptr) {
    acknowledged.fetch_add(1, std::memory_order_relaxed);
  } else {
    failed.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

bool recreate(jsCtx* js, const char* stream, const char* subject) {
  jsErrCode code = static_cast<jsErrCode>(0);
  js_DeleteStream(js, stream, nullptr, &code);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {subject};
  config.Name = stream;
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = 1;
  config.Duplicates = kDuplicateWindowNanos;
  jsStreamInfo* info = nullptr;
  const natsStatus s = js_AddStream(&info, js, &config, nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (s != NATS_OK) std::fprintf(stderr, "cannot create %s: %s\n", stream, natsStatus_GetText(s));
  return s == NATS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL STREAM SUBJECT LOG|--recreate|--count\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  const char* stream = argv[2];
  const char* subject = argv[3];
  const std::string what = argv[4];

  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, url) != NATS_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", url);
    return 1;
  }
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.AckHandler = onAck;
  options.PublishAsync.MaxPending = kWindow;
  options.PublishAsync.StallWait = 60'000;  // a full window waits, it does not fail
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, conn, &options) != NATS_OK) return 1;

  if (what == "--count") {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, js, stream, nullptr, &code) != NATS_OK) return 1;
    std::printf("%" PRIu64 "\n", info->State.Msgs);
    jsStreamInfo_Destroy(info);
    return 0;
  }
  if (!recreate(js, stream, subject)) return 1;
  if (what == "--recreate") return 0;

  std::ifstream log(what, std::ios::binary);
  if (!log) {
    std::fprintf(stderr, "cannot open %s\n", what.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t lines = 0;
  uint64_t offset = 0;
  std::string line;
  char id[24];
  while (std::getline(log, line)) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject, nullptr, line.data(), static_cast<int>(line.size()));
    std::snprintf(id, sizeof id, "%" PRIu64, offset);
    natsMsgHeader_Set(msg, "Nats-Msg-Id", id);
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MaxWait = kAckWaitMillis;
    if (js_PublishMsgAsync(js, &msg, &publish) != NATS_OK) {
      natsMsg_Destroy(msg);
      failed.fetch_add(1);
    }
    offset += line.size() + 1;
    ++lines;
  }
  jsPubOptions complete;
  jsPubOptions_Init(&complete);
  complete.MaxWait = 120'000;
  js_PublishAsyncComplete(js, &complete);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%" PRIu64 " %.3f %" PRIu64 " %" PRIu64 "\n", lines, wall, acknowledged.load(),
              failed.load());
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  return failed.load() == 0 ? 0 : 1;
}

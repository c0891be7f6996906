#include "capture/capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "capture/capture_handle.h"
#include "capture/packet_path.h"
#include "capture/packet_reader.h"
#include "capture/packet_workers.h"
#include "net/ip_checker.h"
#include "util/file_identity.h"
#include "util/log.h"

namespace doz::capture {
namespace {

// The capture file's identity, so that its frames are named the same on every run; an empty
// identity when the file cannot be read again (a named pipe, which O_NONBLOCK opens without
// waiting for a writer).
util::FileIdentity identityOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  auto identity = util::readFileIdentity(fd);
  ::close(fd);
  return identity ? *identity : util::FileIdentity{};
}

}  // namespace

util::Status pcapFileCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             util::DeadLetterQueue* dead_letters) {
  auto opened = CaptureHandle::openOffline(path, ctx.config.Filter, ctx.stop);
  if (!opened) return opened.status();
  if (*opened == nullptr) return {};  // stopped before the file's header came
  if (!ctx.config.Quiet) {
    util::logf("reading HTTP requests from %s %s\n", path.c_str(), ctx.config.Filter.c_str());
  }
  const net::IP checker = net::IP::NewIP();
  const util::FileIdentity file = identityOf(path);
  PacketEnv env{ctx, checker, dead_letters};
  env.source_name = path;
  env.file = &file;
  PacketWorkers workers(env);
  ctx.metrics.capture_open.set(1);
  uint64_t frame_number = 0;
  SegmentBatch held;
  // The reader stops at the stop; its waits for room in the queue are never let go, since
  // the workers keep going until what was read is handed over.
  const util::Status read = readLoop(**opened, workers, held, ctx.clock, ctx.metrics, nullptr,
                                     frame_number, ReadTokens{.stop = ctx.stop, .release = {}});
  (*opened)->close();
  ctx.metrics.capture_open.set(0);
  workers.finish();
  if (!read) return util::makeError(path + ": " + read.message(), read.kind());
  return {};
}

}  // namespace doz::capture

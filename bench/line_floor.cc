// The floor of the log replays: reading a log line by line and publishing every line
// unchanged to NATS, with nothing in between (no parsing, no record, no encoding). One
// thread, the replays' own line reader and the raw nats.c publish.
//
//   line_floor PATH NATS_URL SUBJECT
//
// Prints one line: lines read and published, and the CPU seconds of the process.
#include <fcntl.h>
#include <nats/nats.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "logs/line_reader.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH NATS_URL SUBJECT\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[2]) != NATS_OK) {
    std::fprintf(stderr, "line_floor: cannot connect to %s\n", argv[2]);
    return 1;
  }
  doz::logs::LineReader reader(fd);
  unsigned long long lines = 0;
  for (;;) {
    auto next = reader.next();
    if (!next || !next->has_value()) break;
    const std::string_view line = **next;
    if (natsConnection_Publish(conn, argv[3], line.data(), static_cast<int>(line.size())) ==
        NATS_OK) {
      ++lines;
    }
  }
  natsConnection_FlushTimeout(conn, 30000);
  std::printf("lines %llu cpu %.3f\n", lines, cpuSeconds());
  natsConnection_Destroy(conn);
  ::close(fd);
  return 0;
}

// The reader of compressed rotated logs over arbitrary bytes in a file: never a crash or a
// read outside its buffers; it ends, with data or an error, and fails every call after an
// error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "logs/gzip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("gzip_reader_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  (void)doz::logs::readGzipIdentity(fd);
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    doz::logs::GzipReader reader(fd);
    char out[4096];
    // Bounded: a small input may still decompress to much (the reader's own concern is only
    // to stay within its buffers), so a few megabytes of output are enough to look at.
    for (int calls = 0; calls < 1024; ++calls) {
      auto got = reader.read(out, sizeof out);
      if (!got) {
        if (reader.read(out, sizeof out).isOk()) std::abort();  // an error sticks
        break;
      }
      if (*got > sizeof out) std::abort();
      if (*got == 0) break;
    }
  }
  ::close(fd);
  return 0;
}

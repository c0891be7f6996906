// The lines and bytes a replay reads, counted in steps (pipeline::CounterBatch): a replay
// reads far more lines a second than anything watches the counters, so their shared adds
// are paid once per step. A replay flushes them before it waits for a line's due time, and
// they are whole when it ends.
#pragma once

#include <cstddef>

#include "pipeline/metrics.h"

namespace doz::logs {

class ReplayCounts {
 public:
  explicit ReplayCounts(pipeline::Metrics& metrics)
      : lines_(metrics.log_lines), bytes_(metrics.log_bytes_read) {}

  // One line read, of `size` bytes without its line end.
  void line(size_t size) {
    lines_.add();
    bytes_.add(size + 1);
  }
  void flush() {
    lines_.flush();
    bytes_.flush();
  }

 private:
  pipeline::CounterBatch lines_;
  pipeline::CounterBatch bytes_;
};

}  // namespace doz::logs

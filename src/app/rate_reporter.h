// The per-second request rate on standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stop_token>

#include "util/clock.h"

namespace doz::app {

// Writes "%d requests per second\n" with the counter's value, clearing it in the same
// atomic step, then sleeps one second; the first line comes at once. Runs until stopped.
void requestRateReporter(std::stop_token stop, std::atomic<uint64_t>& request_count,
                         util::Clock& clock, std::FILE* out);

}  // namespace doz::app

// Compiling a capture filter without a capture: for checking a configuration.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "util/result.h"

namespace doz::capture {

// libpcap's filter compiler is not safe for concurrent use; every compile takes this lock.
std::mutex& filterCompileMutex();

// Compiles `filter` (a pcap filter expression) for an Ethernet link with `snapshot_len`
// (not positive or too large: libpcap's maximum, as a live open takes it), the way a live
// open would, but on a handle that opens no interface (pcap_open_dead), so it needs no
// privilege. The netmask is unknown, so "ip broadcast" is refused here.
// Error (Invalid): libpcap's own text, e.g. "syntax error". Thread-safe.
util::Status checkFilter(const std::string& filter, int64_t snapshot_len);

}  // namespace doz::capture

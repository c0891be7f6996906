#include "delivery/nats_encoders.h"

#include <functional>
#include <set>
#include <string>

#include "util/mutex.h"

namespace doz::delivery {
namespace {

util::Mutex encoders_mutex;
std::set<std::string, std::less<>> encoders DOZ_GUARDED_BY(encoders_mutex){"json"};

}  // namespace

void registerEncoder(std::string_view name) {
  util::MutexLock lock(encoders_mutex);
  encoders.emplace(name);
}

bool encoderRegistered(std::string_view name) {
  util::MutexLock lock(encoders_mutex);
  return encoders.find(name) != encoders.end();
}

}  // namespace doz::delivery

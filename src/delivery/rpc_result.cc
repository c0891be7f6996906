#include "delivery/rpc_result.h"

#include <limits>

#include "vex.pb.h"

namespace doz::delivery {

std::string RequestResult::String() const { return OK ? "OK:true " : ""; }

util::Result<RequestResult> RequestResult::Unmarshal(std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return util::makeError("reply too large to decode");
  }
  vexrpc::RequestResult decoded;
  if (!decoded.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return util::makeError("failed to decode vexrpc.RequestResult");
  }
  return RequestResult{.OK = decoded.ok()};
}

}  // namespace doz::delivery

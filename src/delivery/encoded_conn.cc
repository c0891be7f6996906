#include "delivery/encoded_conn.h"

#include <string>
#include <utility>

#include "delivery/nats_encoders.h"
#include "delivery/nats_errors.h"

namespace doz::delivery {

util::Result<std::shared_ptr<const EncodedConn>> newEncodedConn(
    std::shared_ptr<const NatsLink> link, std::string_view encoder) {
  if (!link || link->closed())
    return util::makeError(fixedNatsError(NatsErrorCode::ConnectionClosed).text,
                           util::ErrorKind::Unavailable);
  if (!encoderRegistered(encoder))
    return util::makeError("no encoder registered for '" + std::string(encoder) + "'",
                           util::ErrorKind::Internal);
  return std::make_shared<const EncodedConn>(EncodedConn{std::move(link)});
}

}  // namespace doz::delivery

#include "delivery/nats_errors.h"

#include <array>
#include <cctype>
#include <string_view>

namespace doz::delivery {
namespace {

struct FixedError {
  NatsErrorCode code;
  const char* text;
};

// One row per fixed error: its identity and its text.
constexpr std::array<FixedError, 17> kFixedErrors{{
    {NatsErrorCode::ConnectionClosed, "nats: connection closed"},
    {NatsErrorCode::ConnectionDraining, "nats: connection draining"},
    {NatsErrorCode::InvalidSubject, "nats: invalid subject"},
    {NatsErrorCode::OutboundBufferExceeded, "nats: outbound buffer limit exceeded"},
    {NatsErrorCode::MaxPayload, "nats: maximum payload exceeded"},
    {NatsErrorCode::Authorization, "nats: authorization violation"},
    {NatsErrorCode::AuthExpired, "nats: authentication expired"},
    {NatsErrorCode::NoServers, "nats: no servers available for connection"},
    {NatsErrorCode::Timeout, "nats: timeout"},
    {NatsErrorCode::StaleConnection, "nats: stale connection"},
    {NatsErrorCode::SecureConnRequired, "nats: secure connection required"},
    {NatsErrorCode::SecureConnWanted, "nats: secure connection not available"},
    {NatsErrorCode::InvalidConnection, "nats: invalid connection"},
    {NatsErrorCode::InvalidArgument, "nats: invalid argument"},
    {NatsErrorCode::NoResponders, "nats: no responders available for request"},
    {NatsErrorCode::SlowConsumer, "nats: slow consumer, messages dropped"},
    {NatsErrorCode::NoMemory, "nats: out of memory"},
}};

struct StatusRow {
  natsStatus status;
  NatsErrorCode code;  // Dynamic: the text comes from the client's detail text
};

// How each nats.c status maps to an error. Statuses not listed are Dynamic.
constexpr std::array<StatusRow, 15> kStatusRows{{
    {NATS_CONNECTION_CLOSED, NatsErrorCode::ConnectionClosed},
    {NATS_DRAINING, NatsErrorCode::ConnectionDraining},
    {NATS_INVALID_SUBJECT, NatsErrorCode::InvalidSubject},
    // In a publish this status only means the reconnect buffer is full.
    {NATS_INSUFFICIENT_BUFFER, NatsErrorCode::OutboundBufferExceeded},
    {NATS_MAX_PAYLOAD, NatsErrorCode::MaxPayload},
    {NATS_CONNECTION_AUTH_FAILED, NatsErrorCode::Authorization},
    {NATS_NO_SERVER, NatsErrorCode::NoServers},
    {NATS_TIMEOUT, NatsErrorCode::Timeout},
    {NATS_STALE_CONNECTION, NatsErrorCode::StaleConnection},
    {NATS_SECURE_CONNECTION_REQUIRED, NatsErrorCode::SecureConnRequired},
    {NATS_SECURE_CONNECTION_WANTED, NatsErrorCode::SecureConnWanted},
    {NATS_INVALID_ARG, NatsErrorCode::InvalidArgument},
    {NATS_NO_RESPONDERS, NatsErrorCode::NoResponders},
    {NATS_SLOW_CONSUMER, NatsErrorCode::SlowConsumer},
    {NATS_NO_MEMORY, NatsErrorCode::NoMemory},
}};

// nats.c's detail text is "(file.c:123): Text"; keep the text.
std::string_view detailText(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last ? last : "";
  if (!text.empty() && text.front() == '(') {
    size_t end = text.find("): ");
    if (end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (text.empty()) text = natsStatus_GetText(status);
  return text;
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && std::tolower(static_cast<unsigned char>(haystack[i + j])) ==
                                    std::tolower(static_cast<unsigned char>(needle[j])))
      ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

bool sameError(const NatsError& a, const NatsError& b) {
  return a.code != NatsErrorCode::Dynamic && a.code == b.code;
}

NatsError fixedNatsError(NatsErrorCode code) {
  for (const FixedError& row : kFixedErrors)
    if (row.code == code) return NatsError{code, row.text, 0};
  return NatsError{NatsErrorCode::Dynamic, "", 0};
}

NatsError natsErrorFromStatus(natsStatus status) {
  NatsErrorCode code = NatsErrorCode::Dynamic;
  for (const StatusRow& row : kStatusRows)
    if (row.status == status) code = row.code;
  if (code == NatsErrorCode::Authorization &&
      containsNoCase(detailText(status), "authentication expired"))
    code = NatsErrorCode::AuthExpired;
  if (code != NatsErrorCode::Dynamic) return fixedNatsError(code);
  // Per-call detail: the client's own text, its first word lower-cased like the rest
  // unless it is an initialism ("SSL handshake error: ...").
  std::string text = "nats: ";
  std::string_view detail = detailText(status);
  text.append(detail);
  if (text.size() > 7 && !std::isupper(static_cast<unsigned char>(text[7])))
    text[6] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[6])));
  return NatsError{NatsErrorCode::Dynamic, std::move(text), 0};
}

}  // namespace doz::delivery

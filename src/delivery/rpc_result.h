// RequestResult: the reply of the RPC service's SendRequest to one record.
//
// The wire form is the message vexrpc.RequestResult of "vex.proto" (one bool, OK, field 10);
// a reply with OK true is the two bytes 50 01, one with OK false may be empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace doz::delivery {

struct RequestResult {
  bool OK = false;

  // OK, or false when there is no reply at all.
  static bool GetOK(const RequestResult* result) { return result != nullptr && result->OK; }
  bool GetOK() const { return OK; }
  void Reset() { OK = false; }
  // The one-line protobuf text form: "OK:true " when set, empty otherwise.
  std::string String() const;

  // Decodes a reply through the protobuf runtime (the schema registered from "vex.proto").
  // Fails (Invalid) on bytes that are not a valid vexrpc.RequestResult. Thread-safe.
  static util::Result<RequestResult> Unmarshal(std::span<const uint8_t> data);
};

}  // namespace doz::delivery

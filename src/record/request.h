// The request record: the metadata of one HTTP request as the web server saw it.
//
// Its wire form is the protobuf message data.Request (schema proto/request.proto); the
// codec below is written out field by field for this one message. An empty text or a zero
// number means "not present" and is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace doz::record {

struct Request {
  std::string Url;             // 100
  std::string Reverse;         // 200
  std::string IpSrc;           // 300
  std::string IpDst;           // 400
  uint32_t PortSrc = 0;        // 500
  uint32_t PortDst = 0;        // 600
  uint32_t TcpSeq = 0;         // 700
  int64_t CreatedAt = 0;       // 800, nanoseconds since the Unix epoch
  std::string XForwardedFor;   // 900
  std::string XRealIP;         // 1000
  std::string Method;          // 1100
  std::string Origin;          // 1200
  std::string Referer;         // 1300
  std::string UserAgent;       // 1400
  std::string Source;          // 1500
  std::string Host;            // 1600
  std::string Protocol;        // 1700
  std::string Connection;      // 1800
  std::string XRequestedWith;  // 1900
  std::string AcceptEncoding;  // 2000
  std::string AcceptLanguage;  // 2100
  std::string Accept;          // 2200
  std::string Cookie;          // 2300
  std::string Via;             // 2400

  // Exact number of bytes Marshal produces.
  size_t Size() const;
  // The wire encoding, in one allocation of exactly Size() bytes.
  util::Result<std::vector<uint8_t>> Marshal() const;
  // Writes the encoding at the start of `buffer`; returns the count written. Fails (and
  // writes nothing) when the buffer is shorter than Size().
  util::Result<size_t> MarshalTo(std::span<uint8_t> buffer) const;
  // MarshalTo for a caller that has just taken `size` = Size() to make room: the record is
  // not sized again. Fails (and writes nothing) when the buffer is shorter than `size`.
  util::Result<size_t> MarshalToSized(std::span<uint8_t> buffer, size_t size) const;
  // Merges the encoded fields into this record (it is not cleared first). On failure the
  // fields decoded before the failing one keep their new values.
  util::Status Unmarshal(std::span<const uint8_t> data);
  // Every field back to empty / zero. The texts keep their storage, so a record that is
  // filled again and again allocates only when a text outgrows it.
  void Reset();
  // The one-line protobuf text form: `Url:"/a" PortSrc:80 ` (each item ends in a blank).
  std::string String() const;
  // The schema file, gzip-compressed, and the path {0} of this message inside it.
  static std::pair<std::vector<uint8_t>, std::vector<int>> Descriptor();
  // Marks the type as a protobuf message; does nothing.
  void ProtoMessage() const {}

  bool operator==(const Request&) const = default;
};

// Sets a text field to `value`, which must not point into it. Cheaper than assign() for the
// short texts that fill a record over and over: no overlap to look for, and the storage the
// text already has is reused.
inline void setText(std::string& field, std::string_view value) {
  field.clear();
  field.append(value);
}

// The record's JSON form: field names as keys in field order, empty texts and zero numbers
// left out, e.g. {"Url":"/a","PortSrc":80}.
std::string toJSON(const Request& request);

}  // namespace doz::record

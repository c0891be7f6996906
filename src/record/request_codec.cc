// The hand-written protobuf codec of data.Request.
//
//   message  = *field                     ; fields in any order, any number of times
//   field    = key value                  ; see record/request_wire.h
//   key      = varint                     ; wire type = key & 7,
//                                         ; field number = low 32 bits of key >> 3, signed
//   known    = text-field / number-field  ; field numbers 100, 200, ..., 2400
//   text     = key(n, 2) varint *OCTET    ; the length, then that many bytes
//   number   = key(n, 0) varint           ; 32-bit fields keep the low 32 bits
//
// The encoder writes the present fields (non-empty text, non-zero number) in increasing
// field number; the decoder merges into the record, skips unknown fields (groups included)
// and stops at the first problem with the message the record's peers know.
#include <cassert>
#include <cstring>
#include <string>
#include <string_view>

#include "record/request.h"
#include "record/request_wire.h"

namespace doz::record {
namespace {

using util::ErrorKind;
using util::makeError;

util::Error errUnexpectedEOF() { return makeError("unexpected EOF", ErrorKind::Incomplete); }
util::Error errIntOverflow() { return makeError("proto: integer overflow"); }
util::Error errInvalidLength() {
  return makeError("proto: negative length found during unmarshaling");
}

enum class VarintStatus { Ok, Eof, Overflow };

// Reads the varint at d[i] (n bytes in all), advancing i past it. `v` receives the bits
// read so far even on failure, so a cut-off number field holds them. Overflow is checked
// before the end of input, so ten continuation bytes fail as an overflow.
inline VarintStatus readVarint(const uint8_t* d, size_t n, uint64_t& i, uint64_t& v) {
  uint64_t r = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) {
      v = r;
      return VarintStatus::Overflow;
    }
    if (i >= n) {
      v = r;
      return VarintStatus::Eof;
    }
    uint8_t b = d[i++];
    r |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << shift;
    if (b < 0x80) {
      v = r;
      return VarintStatus::Ok;
    }
  }
}

inline util::Error varintError(VarintStatus s) {
  return s == VarintStatus::Eof ? errUnexpectedEOF() : errIntOverflow();
}

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// ---- encoding ----

inline size_t textSize(size_t key_length, const std::string& s) {
  return s.empty() ? 0 : key_length + sovRequest(s.size()) + s.size();
}

inline size_t numberSize(uint64_t v) { return v == 0 ? 0 : 2 + sovRequest(v); }

inline uint8_t* putText2(uint8_t* p, uint8_t k0, uint8_t k1, const std::string& s) {
  if (s.empty()) return p;
  p[0] = k0;
  p[1] = k1;
  p = p + encodeVarintRequest(p, 2, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline uint8_t* putText3(uint8_t* p, uint8_t k0, uint8_t k1, uint8_t k2, const std::string& s) {
  if (s.empty()) return p;
  p[0] = k0;
  p[1] = k1;
  p[2] = k2;
  p = p + encodeVarintRequest(p, 3, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline uint8_t* putNumber(uint8_t* p, uint8_t k0, uint8_t k1, uint64_t v) {
  if (v == 0) return p;
  p[0] = k0;
  p[1] = k1;
  return p + encodeVarintRequest(p, 2, v);
}

// Writes the whole encoding at p, which has room for Size() bytes; returns the end.
uint8_t* encode(const Request& r, uint8_t* p) {
  p = putText2(p, 0xA2, 0x06, r.Url);
  p = putText2(p, 0xC2, 0x0C, r.Reverse);
  p = putText2(p, 0xE2, 0x12, r.IpSrc);
  p = putText2(p, 0x82, 0x19, r.IpDst);
  p = putNumber(p, 0xA0, 0x1F, r.PortSrc);
  p = putNumber(p, 0xC0, 0x25, r.PortDst);
  p = putNumber(p, 0xE0, 0x2B, r.TcpSeq);
  p = putNumber(p, 0x80, 0x32, static_cast<uint64_t>(r.CreatedAt));
  p = putText2(p, 0xA2, 0x38, r.XForwardedFor);
  p = putText2(p, 0xC2, 0x3E, r.XRealIP);
  p = putText2(p, 0xE2, 0x44, r.Method);
  p = putText2(p, 0x82, 0x4B, r.Origin);
  p = putText2(p, 0xA2, 0x51, r.Referer);
  p = putText2(p, 0xC2, 0x57, r.UserAgent);
  p = putText2(p, 0xE2, 0x5D, r.Source);
  p = putText2(p, 0x82, 0x64, r.Host);
  p = putText2(p, 0xA2, 0x6A, r.Protocol);
  p = putText2(p, 0xC2, 0x70, r.Connection);
  p = putText2(p, 0xE2, 0x76, r.XRequestedWith);
  p = putText2(p, 0x82, 0x7D, r.AcceptEncoding);
  p = putText3(p, 0xA2, 0x83, 0x01, r.AcceptLanguage);
  p = putText3(p, 0xC2, 0x89, 0x01, r.Accept);
  p = putText3(p, 0xE2, 0x8F, 0x01, r.Cookie);
  p = putText3(p, 0x82, 0x96, 0x01, r.Via);
  return p;
}

// ---- decoding ----

// Replaces `field` with the length-delimited text at d[i].
inline util::Status readText(const uint8_t* d, size_t n, uint64_t& i, std::string& field) {
  uint64_t length;
  VarintStatus s = readVarint(d, n, i, length);
  if (s != VarintStatus::Ok) return varintError(s);
  if (static_cast<int64_t>(length) < 0) return errInvalidLength();
  if (length > n - i) return errUnexpectedEOF();
  field.assign(reinterpret_cast<const char*>(d + i), length);
  i += length;
  return util::Status::ok();
}

template <typename T>
inline util::Status readNumber(const uint8_t* d, size_t n, uint64_t& i, T& field) {
  uint64_t v;
  VarintStatus s = readVarint(d, n, i, v);
  field = static_cast<T>(v);
  if (s != VarintStatus::Ok) return varintError(s);
  return util::Status::ok();
}

util::Error wrongWireType(uint64_t wire_type, std::string_view field) {
  std::string m = "proto: wrong wireType = ";
  m += std::to_string(wire_type);
  m += " for field ";
  m += field;
  return makeError(std::move(m));
}

}  // namespace

util::Result<uint64_t> skipRequest(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t n = data.size();
  uint64_t i = 0;
  int depth = 0;
  for (;;) {
    uint64_t key;
    VarintStatus s = readVarint(d, n, i, key);
    if (s != VarintStatus::Ok) return varintError(s);
    const uint64_t wire_type = key & 7;
    switch (wire_type) {
      case 0:
        for (unsigned shift = 0;; shift += 7) {
          if (shift >= 64) return errIntOverflow();
          if (i >= n) return errUnexpectedEOF();
          if (d[i++] < 0x80) break;
        }
        break;
      case 1:
        i = saturatingAdd(i, 8);
        break;
      case 2: {
        uint64_t length;
        s = readVarint(d, n, i, length);
        if (s != VarintStatus::Ok) return varintError(s);
        if (static_cast<int64_t>(length) < 0) return errInvalidLength();
        i = saturatingAdd(i, length);
        break;
      }
      case 3:
        if (depth == kMaxGroupDepth) {
          return makeError("proto: Request: groups nested deeper than " +
                           std::to_string(kMaxGroupDepth) + " levels");
        }
        ++depth;
        break;
      case 4:
        // An end key closes the innermost open group; standing alone it is the whole field.
        if (depth > 0) --depth;
        break;
      case 5:
        i = saturatingAdd(i, 4);
        break;
      default:
        return makeError("proto: illegal wireType " + std::to_string(wire_type));
    }
    if (depth == 0) return i;
  }
}

size_t Request::Size() const {
  return textSize(2, Url) + textSize(2, Reverse) + textSize(2, IpSrc) + textSize(2, IpDst) +
         numberSize(PortSrc) + numberSize(PortDst) + numberSize(TcpSeq) +
         numberSize(static_cast<uint64_t>(CreatedAt)) + textSize(2, XForwardedFor) +
         textSize(2, XRealIP) + textSize(2, Method) + textSize(2, Origin) + textSize(2, Referer) +
         textSize(2, UserAgent) + textSize(2, Source) + textSize(2, Host) + textSize(2, Protocol) +
         textSize(2, Connection) + textSize(2, XRequestedWith) + textSize(2, AcceptEncoding) +
         textSize(3, AcceptLanguage) + textSize(3, Accept) + textSize(3, Cookie) + textSize(3, Via);
}

util::Result<std::vector<uint8_t>> Request::Marshal() const {
  std::vector<uint8_t> out(Size());
  encode(*this, out.data());
  return out;
}

util::Result<size_t> Request::MarshalTo(std::span<uint8_t> buffer) const {
  return MarshalToSized(buffer, Size());
}

util::Result<size_t> Request::MarshalToSized(std::span<uint8_t> buffer, size_t size) const {
  assert(size == Size());
  if (buffer.size() < size) {
    return makeError("proto: Request: buffer of " + std::to_string(buffer.size()) +
                     " bytes is shorter than the encoding of " + std::to_string(size) + " bytes");
  }
  if (size == 0) return size_t{0};
  return static_cast<size_t>(encode(*this, buffer.data()) - buffer.data());
}

util::Status Request::Unmarshal(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t n = data.size();
  uint64_t i = 0;
  while (i < n) {
    const uint64_t start = i;
    uint64_t key;
    if (i + 1 < n && (d[i] & 0x80) != 0 && d[i + 1] < 0x80) {  // the usual two-byte key
      key = (d[i] & 0x7Fu) | (uint64_t{d[i + 1]} << 7);
      i += 2;
    } else {
      VarintStatus s = readVarint(d, n, i, key);
      if (s != VarintStatus::Ok) return varintError(s);
    }
    const auto field_number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    const uint64_t wire_type = key & 7;
    if (wire_type == 4) return makeError("proto: Request: wiretype end group for non-group");
    if (field_number <= 0) {
      return makeError("proto: Request: illegal tag " + std::to_string(field_number) +
                       " (wire type " + std::to_string(key) + ")");
    }
    util::Status st;
#define DOZ_TEXT_FIELD(number, name)                            \
  case number:                                                  \
    if (wire_type != 2) return wrongWireType(wire_type, #name); \
    st = readText(d, n, i, name);                               \
    break;
#define DOZ_NUMBER_FIELD(number, name)                          \
  case number:                                                  \
    if (wire_type != 0) return wrongWireType(wire_type, #name); \
    st = readNumber(d, n, i, name);                             \
    break;
    switch (field_number) {
      DOZ_TEXT_FIELD(100, Url)
      DOZ_TEXT_FIELD(200, Reverse)
      DOZ_TEXT_FIELD(300, IpSrc)
      DOZ_TEXT_FIELD(400, IpDst)
      DOZ_NUMBER_FIELD(500, PortSrc)
      DOZ_NUMBER_FIELD(600, PortDst)
      DOZ_NUMBER_FIELD(700, TcpSeq)
      DOZ_NUMBER_FIELD(800, CreatedAt)
      DOZ_TEXT_FIELD(900, XForwardedFor)
      DOZ_TEXT_FIELD(1000, XRealIP)
      DOZ_TEXT_FIELD(1100, Method)
      DOZ_TEXT_FIELD(1200, Origin)
      DOZ_TEXT_FIELD(1300, Referer)
      DOZ_TEXT_FIELD(1400, UserAgent)
      DOZ_TEXT_FIELD(1500, Source)
      DOZ_TEXT_FIELD(1600, Host)
      DOZ_TEXT_FIELD(1700, Protocol)
      DOZ_TEXT_FIELD(1800, Connection)
      DOZ_TEXT_FIELD(1900, XRequestedWith)
      DOZ_TEXT_FIELD(2000, AcceptEncoding)
      DOZ_TEXT_FIELD(2100, AcceptLanguage)
      DOZ_TEXT_FIELD(2200, Accept)
      DOZ_TEXT_FIELD(2300, Cookie)
      DOZ_TEXT_FIELD(2400, Via)
      default: {
        auto skipped = skipRequest(data.subspan(static_cast<size_t>(start)));
        if (!skipped) return skipped.error();
        if (*skipped > n - start) return errUnexpectedEOF();
        i = start + *skipped;
        break;
      }
    }
#undef DOZ_TEXT_FIELD
#undef DOZ_NUMBER_FIELD
    if (!st) return st;
  }
  return util::Status::ok();
}

void Request::Reset() {
  for (std::string* s :
       {&Url,      &Reverse,    &IpSrc,          &IpDst,          &XForwardedFor,  &XRealIP,
        &Method,   &Origin,     &Referer,        &UserAgent,      &Source,         &Host,
        &Protocol, &Connection, &XRequestedWith, &AcceptEncoding, &AcceptLanguage, &Accept,
        &Cookie,   &Via}) {
    s->clear();
  }
  PortSrc = 0;
  PortDst = 0;
  TcpSeq = 0;
  CreatedAt = 0;
}

}  // namespace doz::record

// The hand-written codec checked against fixed byte examples and against libprotobuf's
// generated data::Request as the oracle.
#include "record/request.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "record/request_wire.h"
#include "request.pb.h"
#include "support/sample_request.h"

namespace doz::record {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes from an exact-size heap copy, so AddressSanitizer sees any over-read.
util::Status decode(Request& r, const Bytes& in) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() + (in.empty() ? 1 : 0)]);
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  return r.Unmarshal({copy.get(), in.size()});
}

Bytes encode(const Request& r) {
  auto out = r.Marshal();
  EXPECT_TRUE(out.isOk());
  return *out;
}

// The record's fields, in order, with their wire data: name, number, key bytes, a setter
// for a distinct non-zero value.
struct FieldInfo {
  const char* name;
  int number;
  int wire_type;
  Bytes key;
  std::string* (*text)(Request&);
};

#define TEXT(name, number, ...)                                                   \
  FieldInfo {                                                                     \
#name, number, 2, bytesOf({__VA_ARGS__}), [](Request & r) { return &r.name; } \
  }
#define NUMBER(name, number, ...) \
  FieldInfo { #name, number, 0, bytesOf({__VA_ARGS__}), nullptr }

const std::vector<FieldInfo>& fields() {
  static const std::vector<FieldInfo> kFields = {
      TEXT(Url, 100, 0xA2, 0x06),
      TEXT(Reverse, 200, 0xC2, 0x0C),
      TEXT(IpSrc, 300, 0xE2, 0x12),
      TEXT(IpDst, 400, 0x82, 0x19),
      NUMBER(PortSrc, 500, 0xA0, 0x1F),
      NUMBER(PortDst, 600, 0xC0, 0x25),
      NUMBER(TcpSeq, 700, 0xE0, 0x2B),
      NUMBER(CreatedAt, 800, 0x80, 0x32),
      TEXT(XForwardedFor, 900, 0xA2, 0x38),
      TEXT(XRealIP, 1000, 0xC2, 0x3E),
      TEXT(Method, 1100, 0xE2, 0x44),
      TEXT(Origin, 1200, 0x82, 0x4B),
      TEXT(Referer, 1300, 0xA2, 0x51),
      TEXT(UserAgent, 1400, 0xC2, 0x57),
      TEXT(Source, 1500, 0xE2, 0x5D),
      TEXT(Host, 1600, 0x82, 0x64),
      TEXT(Protocol, 1700, 0xA2, 0x6A),
      TEXT(Connection, 1800, 0xC2, 0x70),
      TEXT(XRequestedWith, 1900, 0xE2, 0x76),
      TEXT(AcceptEncoding, 2000, 0x82, 0x7D),
      TEXT(AcceptLanguage, 2100, 0xA2, 0x83, 0x01),
      TEXT(Accept, 2200, 0xC2, 0x89, 0x01),
      TEXT(Cookie, 2300, 0xE2, 0x8F, 0x01),
      TEXT(Via, 2400, 0x82, 0x96, 0x01),
  };
  return kFields;
}
#undef TEXT
#undef NUMBER

data::Request toProto(const Request& r) {
  data::Request p;
  p.set_url(r.Url);
  p.set_reverse(r.Reverse);
  p.set_ipsrc(r.IpSrc);
  p.set_ipdst(r.IpDst);
  p.set_portsrc(r.PortSrc);
  p.set_portdst(r.PortDst);
  p.set_tcpseq(r.TcpSeq);
  p.set_createdat(r.CreatedAt);
  p.set_xforwardedfor(r.XForwardedFor);
  p.set_xrealip(r.XRealIP);
  p.set_method(r.Method);
  p.set_origin(r.Origin);
  p.set_referer(r.Referer);
  p.set_useragent(r.UserAgent);
  p.set_source(r.Source);
  p.set_host(r.Host);
  p.set_protocol(r.Protocol);
  p.set_connection(r.Connection);
  p.set_xrequestedwith(r.XRequestedWith);
  p.set_acceptencoding(r.AcceptEncoding);
  p.set_acceptlanguage(r.AcceptLanguage);
  p.set_accept(r.Accept);
  p.set_cookie(r.Cookie);
  p.set_via(r.Via);
  return p;
}

Request fromProto(const data::Request& p) {
  Request r;
  r.Url = p.url();
  r.Reverse = p.reverse();
  r.IpSrc = p.ipsrc();
  r.IpDst = p.ipdst();
  r.PortSrc = p.portsrc();
  r.PortDst = p.portdst();
  r.TcpSeq = p.tcpseq();
  r.CreatedAt = p.createdat();
  r.XForwardedFor = p.xforwardedfor();
  r.XRealIP = p.xrealip();
  r.Method = p.method();
  r.Origin = p.origin();
  r.Referer = p.referer();
  r.UserAgent = p.useragent();
  r.Source = p.source();
  r.Host = p.host();
  r.Protocol = p.protocol();
  r.Connection = p.connection();
  r.XRequestedWith = p.xrequestedwith();
  r.AcceptEncoding = p.acceptencoding();
  r.AcceptLanguage = p.acceptlanguage();
  r.Accept = p.accept();
  r.Cookie = p.cookie();
  r.Via = p.via();
  return r;
}

Request fullRecord() { return test::everyFieldRequest(); }

// ---- fixed byte examples ----

TEST(RequestCodec, EncodesTheFixedExamplesByteForByte) {
  Request port_only;
  port_only.PortSrc = 80;
  Request url_only;
  url_only.Url = "/a";
  Request via_only;
  via_only.Via = "x";
  Request negative_time;
  negative_time.CreatedAt = -1;
  Request not_utf8;
  not_utf8.Host = std::string("\xFF\xC0\x80\xED\xA0\x80", 6);
  Request long_text;  // a length of 300 takes two varint bytes
  long_text.Url = std::string(300, 'u');

  const struct {
    const char* name;
    Request record;
    Bytes want;
  } cases[] = {
      {"empty record writes nothing", Request{}, {}},
      {"port only", port_only, bytesOf({0xA0, 0x1F, 0x50})},
      {"url only", url_only, bytesOf({0xA2, 0x06, 0x02, 0x2F, 0x61})},
      {"three-byte key", via_only, bytesOf({0x82, 0x96, 0x01, 0x01, 0x78})},
      {"negative CreatedAt takes ten varint bytes", negative_time,
       bytesOf({0x80, 0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"text not valid UTF-8 kept unchanged", not_utf8,
       concat({bytesOf({0x82, 0x64, 0x06}), bytesOf(not_utf8.Host)})},
      {"two-byte length", long_text, concat({bytesOf({0xA2, 0x06, 0xAC, 0x02}), Bytes(300, 'u')})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.Size(), c.want.size());
    EXPECT_EQ(encode(c.record), c.want);
    Request back;
    ASSERT_TRUE(decode(back, c.want).isOk());
    EXPECT_EQ(back, c.record);
  }
}

TEST(RequestCodec, WritesEveryFieldInNumberOrderWithItsKeyBytes) {
  // Set in reverse order; the encoding must still follow the field numbers.
  Request r;
  Bytes want;
  for (auto it = fields().rbegin(); it != fields().rend(); ++it) {
    if (it->text) *it->text(r) = it->name;
  }
  r.CreatedAt = 3;
  r.TcpSeq = 2;
  r.PortDst = 1;
  r.PortSrc = 300;
  for (const auto& f : fields()) {
    want.insert(want.end(), f.key.begin(), f.key.end());
    if (f.text) {
      want.push_back(static_cast<uint8_t>(std::strlen(f.name)));
      want.insert(want.end(), f.name, f.name + std::strlen(f.name));
    } else if (f.number == 500) {
      want.insert(want.end(), {0xAC, 0x02});
    } else {
      want.push_back(static_cast<uint8_t>(f.number / 100 - 5));
    }
  }
  EXPECT_EQ(r.Size(), want.size());
  EXPECT_EQ(encode(r), want);
}

TEST(RequestCodec, MarshalToRefusesShortBufferWithoutWriting) {
  const Request r = fullRecord();
  const size_t size = r.Size();
  std::vector<uint8_t> buffer(size + 8, 0xEE);

  auto short_result = r.MarshalTo({buffer.data(), size - 1});
  ASSERT_FALSE(short_result.isOk());
  EXPECT_FALSE(r.MarshalToSized({buffer.data(), size - 1}, size).isOk());
  EXPECT_EQ(buffer, std::vector<uint8_t>(size + 8, 0xEE));

  auto written = r.MarshalTo(buffer);
  ASSERT_TRUE(written.isOk());
  EXPECT_EQ(*written, size);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size)), encode(r));
  EXPECT_EQ(buffer[size], 0xEE);
  std::vector<uint8_t> sized(size);
  ASSERT_TRUE(r.MarshalToSized(sized, size).isOk());
  EXPECT_EQ(Bytes(sized.begin(), sized.end()), encode(r));

  Request empty;
  auto none = empty.MarshalTo({});
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(*none, 0u);
}

TEST(RequestCodec, SovRequestCountsSevenBitGroups) {
  EXPECT_EQ(sovRequest(0), 1u);
  EXPECT_EQ(sovRequest(127), 1u);
  EXPECT_EQ(sovRequest(128), 2u);
  EXPECT_EQ(sovRequest(16383), 2u);
  EXPECT_EQ(sovRequest(16384), 3u);
  EXPECT_EQ(sovRequest(UINT32_MAX), 5u);
  EXPECT_EQ(sovRequest(UINT64_MAX), 10u);
  uint8_t buf[10];
  EXPECT_EQ(encodeVarintRequest(buf, 0, 300), 2u);
  EXPECT_EQ(buf[0], 0xAC);
  EXPECT_EQ(buf[1], 0x02);
}

// ---- decoding ----

TEST(RequestCodec, DecodesMergesAndSkipsAsTheWireRulesSay) {
  Request url_b;
  url_b.Url = "b";
  Request port_2;
  port_2.PortSrc = 2;
  Request port_5;
  port_5.PortSrc = 5;
  Request url_a;
  url_a.Url = "/a";
  Request via_only;
  via_only.Via = "x";
  Request time_min;
  time_min.CreatedAt = INT64_MIN;
  Bytes deepest_allowed(kMaxGroupDepth, 0x1B);
  deepest_allowed.insert(deepest_allowed.end(), kMaxGroupDepth, 0x1C);
  deepest_allowed.insert(deepest_allowed.end(), {0xA2, 0x06, 0x02, '/', 'a'});

  const struct {
    const char* name;
    Bytes in;
    Request want;
  } cases[] = {
      {"zero bytes", {}, Request{}},
      {"32-bit field keeps the low 32 bits", bytesOf({0xA0, 0x1F, 0x85, 0x80, 0x80, 0x80, 0x10}),
       port_5},
      {"tenth varint byte contributes only its lowest bit",
       bytesOf({0x80, 0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), time_min},
      {"second text wins", bytesOf({0xA2, 0x06, 0x01, 'a', 0xA2, 0x06, 0x01, 'b'}), url_b},
      {"second number wins", bytesOf({0xA0, 0x1F, 0x01, 0xA0, 0x1F, 0x02}), port_2},
      {"unknown varint field skipped", bytesOf({0x18, 0x05, 0xA2, 0x06, 0x02, '/', 'a'}), url_a},
      {"unknown fixed64 and fixed32 skipped",
       bytesOf({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x1D, 1, 2, 3, 4, 0xA2, 0x06, 0x02, '/', 'a'}),
       url_a},
      {"unknown length-delimited skipped",
       bytesOf({0x1A, 0x02, 0xA2, 0x06, 0xA2, 0x06, 0x02, '/', 'a'}), url_a},
      {"unknown group with contents skipped",
       bytesOf({0x1B, 0x18, 0x05, 0x22, 0x01, 'x',  0x19, 1,    2,   3,  4,
                5,    6,    7,    8,    0x1C, 0xA2, 0x06, 0x02, '/', 'a'}),
       url_a},
      {"nested groups skipped, end numbers not compared",
       bytesOf({0x1B, 0x2B, 0x0B, 0x0C, 0x1C, 0x1C, 0x82, 0x96, 0x01, 0x01, 'x'}), via_only},
      {"unknown field with a three-byte key skipped",
       bytesOf({0xA0, 0x8D, 0x06, 0x01, 0xA2, 0x06, 0x02, '/', 'a'}), url_a},
      {"groups nested to the depth limit skipped", deepest_allowed, url_a},
      {"only the low 32 bits of the field number count",
       bytesOf({0xA2, 0x86, 0x80, 0x80, 0x80, 0x01, 0x02, '/', 'a'}), url_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    util::Status st = decode(r, c.in);
    ASSERT_TRUE(st.isOk()) << st.message();
    EXPECT_EQ(r, c.want);
  }
}

TEST(RequestCodec, DecodingMergesIntoTheRecordWithoutClearingIt) {
  Request r = fullRecord();
  const Request before = r;
  ASSERT_TRUE(decode(r, {}).isOk());
  EXPECT_EQ(r, before);
  ASSERT_TRUE(decode(r, bytesOf({0xA0, 0x1F, 0x50})).isOk());
  Request want = before;
  want.PortSrc = 80;
  EXPECT_EQ(r, want);
}

TEST(RequestCodec, ReportsEveryDecodeErrorWithItsExactText) {
  Bytes deep(kMaxGroupDepth + 1, 0x1B);
  const struct {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"key without length", bytesOf({0xA2, 0x06}), "unexpected EOF"},
      {"text shorter than its length", bytesOf({0xA2, 0x06, 0x05, 0x2F, 0x61}), "unexpected EOF"},
      {"input ends inside the key", bytesOf({0xA2}), "unexpected EOF"},
      {"input ends inside a number", bytesOf({0xA0, 0x1F, 0x85}), "unexpected EOF"},
      {"input ends inside a length", bytesOf({0xA2, 0x06, 0x80}), "unexpected EOF"},
      {"end group at top level", bytesOf({0x04}),
       "proto: Request: wiretype end group for non-group"},
      {"end group checked before field number", bytesOf({0xA4, 0x06}),
       "proto: Request: wiretype end group for non-group"},
      {"field number zero", bytesOf({0x02, 0x00}), "proto: Request: illegal tag 0 (wire type 2)"},
      {"negative field number", bytesOf({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: Request: illegal tag -2147483648 (wire type 17179869184)"},
      {"text field as varint", bytesOf({0xA0, 0x06, 0x00}),
       "proto: wrong wireType = 0 for field Url"},
      {"number field as text", bytesOf({0xA2, 0x1F, 0x00}),
       "proto: wrong wireType = 2 for field PortSrc"},
      {"number field as fixed64", bytesOf({0x81, 0x32}),
       "proto: wrong wireType = 1 for field CreatedAt"},
      {"eleven-byte varint",
       bytesOf({0xA0, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: integer overflow"},
      {"ten continuation bytes then end is an overflow, not EOF",
       bytesOf({0xA0, 0x1F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}),
       "proto: integer overflow"},
      {"overlong key", bytesOf({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "proto: integer overflow"},
      {"text length with all 64 bits set",
       bytesOf({0xA2, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"huge positive text length",
       bytesOf({0xA2, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}),
       "unexpected EOF"},
      {"unknown wire type 6", bytesOf({0x1E}), "proto: illegal wireType 6"},
      {"unknown wire type 7", bytesOf({0x1F}), "proto: illegal wireType 7"},
      {"illegal wire type inside a group", bytesOf({0x1B, 0x0F, 0x1C}),
       "proto: illegal wireType 7"},
      {"unknown text running past the end", bytesOf({0x1A, 0x05, 0x00}), "unexpected EOF"},
      {"unknown fixed64 cut off", bytesOf({0x19, 0x00, 0x00}), "unexpected EOF"},
      {"unknown fixed32 cut off", bytesOf({0x1D, 0x00}), "unexpected EOF"},
      {"unknown fixed64 cut off inside a group", bytesOf({0x1B, 0x19, 0x00}), "unexpected EOF"},
      {"unknown varint cut off", bytesOf({0x18, 0x80}), "unexpected EOF"},
      {"unknown eleven-byte varint",
       bytesOf({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"unknown length with all 64 bits set",
       bytesOf({0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"unknown length near the 64-bit limit inside a group",
       bytesOf({0x1B, 0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x1C}),
       "unexpected EOF"},
      {"group without end", bytesOf({0x1B, 0x18, 0x05}), "unexpected EOF"},
      {"groups nested too deep", deep, "proto: Request: groups nested deeper than 10000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    util::Status st = decode(r, c.in);
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(st.kind(), std::string_view(c.want) == "unexpected EOF" ? util::ErrorKind::Incomplete
                                                                      : util::ErrorKind::Invalid);
  }
}

TEST(RequestCodec, WrongWireTypeNamesEachField) {
  for (const auto& f : fields()) {
    SCOPED_TRACE(f.name);
    const int wrong = f.wire_type == 2 ? 0 : 2;
    Bytes in;
    uint8_t key[10];
    size_t n = encodeVarintRequest(key, 0, (uint64_t(f.number) << 3) | unsigned(wrong));
    in.assign(key, key + n);
    in.push_back(0x00);
    Request r;
    util::Status st = decode(r, in);
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message(),
              "proto: wrong wireType = " + std::to_string(wrong) + " for field " + f.name);
  }
}

TEST(RequestCodec, FailedDecodeKeepsFieldsDecodedBeforeTheFailure) {
  Request r;
  util::Status st = decode(r, bytesOf({0xA2, 0x06, 0x01, 'a', 0xA0, 0x1F, 0x85}));
  ASSERT_FALSE(st.isOk());
  EXPECT_EQ(r.Url, "a");
  EXPECT_EQ(r.PortSrc, 5u);  // the bits read before the input ended
}

TEST(RequestCodec, SkipRequestMeasuresWholeFields) {
  const struct {
    const char* name;
    Bytes in;
    uint64_t want;
  } cases[] = {
      {"varint", bytesOf({0x18, 0x85, 0x01, 0xFF}), 3},
      {"fixed64 counted even past the end", bytesOf({0x19}), 9},
      {"length-delimited", bytesOf({0x1A, 0x02, 0x00, 0x00, 0x00}), 4},
      {"group with end key", bytesOf({0x1B, 0x08, 0x01, 0x1C, 0x00}), 4},
      {"end key alone", bytesOf({0x0C, 0x00}), 1},
      {"fixed32", bytesOf({0x1D, 1, 2, 3, 4}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = skipRequest(c.in);
    ASSERT_TRUE(n.isOk()) << n.message();
    EXPECT_EQ(*n, c.want);
  }
  EXPECT_EQ(skipRequest({}).message(), "unexpected EOF");
}

TEST(RequestCodec, ResetEmptiesEveryField) {
  Request r = fullRecord();
  r.Reset();
  EXPECT_EQ(r, Request{});
  EXPECT_EQ(r.Size(), 0u);
}

// ---- libprotobuf as the oracle ----

// Random text: mostly ASCII, with valid multi-byte UTF-8 (libprotobuf rejects proto3 strings
// that are not UTF-8, so the oracle comparisons stay within it), lengths across the
// one/two-byte length boundary.
std::string randomText(std::mt19937_64& rng) {
  static const char* const kPieces[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\n", "\x01", "\x7F"};
  std::string s;
  size_t len = rng() % 4 == 0 ? rng() % 400 : rng() % 40;
  while (s.size() < len) {
    if (rng() % 8 == 0) {
      s += kPieces[rng() % std::size(kPieces)];
    } else {
      s.push_back(static_cast<char>(0x20 + rng() % 95));
    }
  }
  return s;
}

uint64_t randomNumber(std::mt19937_64& rng) {
  return rng() >> (rng() % 64);  // every bit width equally likely
}

Request randomRecord(std::mt19937_64& rng) {
  Request r;
  for (const auto& f : fields()) {
    if (rng() % 2 == 0 || !f.text) continue;
    *f.text(r) = randomText(rng);
  }
  if (rng() % 2) r.PortSrc = static_cast<uint32_t>(randomNumber(rng));
  if (rng() % 2) r.PortDst = static_cast<uint32_t>(randomNumber(rng));
  if (rng() % 2) r.TcpSeq = static_cast<uint32_t>(randomNumber(rng));
  if (rng() % 2) r.CreatedAt = static_cast<int64_t>(randomNumber(rng)) * (rng() % 2 ? 1 : -1);
  return r;
}

TEST(RequestOracle, RandomRecordsEncodeAndDecodeExactlyAsLibprotobuf) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 5000; ++i) {
    const Request r = randomRecord(rng);
    const Bytes ours = encode(r);
    ASSERT_EQ(ours.size(), r.Size());

    data::Request parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << i;
    ASSERT_EQ(fromProto(parsed), r) << i;

    const std::string theirs = toProto(r).SerializeAsString();
    ASSERT_EQ(Bytes(theirs.begin(), theirs.end()), ours) << i;
    ASSERT_EQ(toProto(r).ByteSizeLong(), r.Size()) << i;

    Request back;
    ASSERT_TRUE(decode(back, Bytes(theirs.begin(), theirs.end())).isOk()) << i;
    ASSERT_EQ(back, r) << i;
  }
}

// Appends a random field unknown to the record, occasionally a (nested) group.
void appendUnknownField(std::mt19937_64& rng, Bytes& out, int depth) {
  static const uint32_t kNumbers[] = {1, 2, 15, 16, 99, 101, 150, 2401, 5000, 536870911};
  const uint32_t number = kNumbers[rng() % std::size(kNumbers)];
  uint32_t wire_type = static_cast<uint32_t>(rng() % (depth < 3 ? 5 : 4));
  if (wire_type == 4) wire_type = 5;
  if (wire_type == 3 && depth >= 3) wire_type = 0;
  uint8_t buf[10];
  out.insert(out.end(), buf,
             buf + encodeVarintRequest(buf, 0, (uint64_t{number} << 3) | wire_type));
  switch (wire_type) {
    case 0:
      out.insert(out.end(), buf, buf + encodeVarintRequest(buf, 0, randomNumber(rng)));
      break;
    case 1:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(rng()));
      break;
    case 2: {
      size_t len = rng() % 20;
      out.insert(out.end(), buf, buf + encodeVarintRequest(buf, 0, len));
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(rng()));
      break;
    }
    case 3: {
      int inner = static_cast<int>(rng() % 4);
      for (int i = 0; i < inner; ++i) appendUnknownField(rng, out, depth + 1);
      // libprotobuf insists on a matching end number; the record does not compare them.
      out.insert(out.end(), buf, buf + encodeVarintRequest(buf, 0, (uint64_t{number} << 3) | 4));
      break;
    }
    default:
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(rng()));
  }
}

TEST(RequestOracle, RandomStreamsWithRepeatsAndUnknownFieldsDecodeAsLibprotobuf) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 3000; ++i) {
    Bytes stream;
    const int pieces = static_cast<int>(rng() % 12);
    for (int k = 0; k < pieces; ++k) {
      if (rng() % 3 == 0) {
        appendUnknownField(rng, stream, 0);
      } else {
        Bytes part = encode(randomRecord(rng));  // repeats fields already in the stream
        stream.insert(stream.end(), part.begin(), part.end());
      }
    }
    data::Request parsed;
    ASSERT_TRUE(parsed.ParseFromArray(stream.data(), static_cast<int>(stream.size()))) << i;
    Request ours;
    util::Status st = decode(ours, stream);
    ASSERT_TRUE(st.isOk()) << i << ": " << st.message();
    ASSERT_EQ(ours, fromProto(parsed)) << i;
  }
}

// libprotobuf's single-line printer differs from the record's text form in two ways that
// are fixed by definition: it writes "name: value" (a blank after the colon) and it escapes
// the apostrophe. For texts without ':' and '\'' the two agree once that blank is removed.
// It also treats bytes >= 0x80 exactly as the record does (octal escapes), so arbitrary
// bytes are compared.
std::string libprotobufText(const data::Request& p) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(p, &out);
  std::string compact;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ':' && i + 1 < out.size() && out[i + 1] == ' ') {
      compact += ':';
      ++i;
    } else {
      compact += out[i];
    }
  }
  return compact;
}

TEST(RequestText, MatchesLibprotobufSingleLineForm) {
  Request url_only;
  url_only.Url = "/a";
  url_only.PortSrc = 80;
  EXPECT_EQ(url_only.String(), "Url:\"/a\" PortSrc:80 ");
  EXPECT_EQ(Request{}.String(), "");
  Request escapes;
  escapes.Cookie = std::string("\n\r\t\"\\\x01\x7F\xC3\xA9 ~", 11);
  escapes.CreatedAt = -5;
  EXPECT_EQ(escapes.String(), "CreatedAt:-5 Cookie:\"\\n\\r\\t\\\"\\\\\\001\\177\\303\\251 ~\" ");

  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    Request r = randomRecord(rng);
    for (const auto& f : fields()) {
      if (!f.text) continue;
      std::string& s = *f.text(r);
      for (char& c : s) {
        if (c == ':' || c == '\'') c = '_';
        if (rng() % 50 == 0) c = static_cast<char>(0x80 + rng() % 128);  // not UTF-8
      }
    }
    ASSERT_EQ(r.String(), libprotobufText(toProto(r))) << i;
  }
}

// ---- schema ----

std::string gunzip(const std::vector<uint8_t>& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(RequestSchema, DescriptorIsTheGzippedRequestProto) {
  auto [compressed, path] = Request::Descriptor();
  ASSERT_GE(compressed.size(), 2u);
  EXPECT_EQ(compressed[0], 0x1F);  // gzip magic
  EXPECT_EQ(compressed[1], 0x8B);
  EXPECT_EQ(path, std::vector<int>{0});

  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(gunzip(compressed)));
  EXPECT_EQ(file.name(), "request.proto");
  EXPECT_EQ(file.package(), "data");
  EXPECT_EQ(file.syntax(), "proto3");
  ASSERT_EQ(file.message_type_size(), 1);
  const auto& message = file.message_type(0);
  EXPECT_EQ(message.name(), "Request");
  ASSERT_EQ(message.field_size(), static_cast<int>(fields().size()));
  for (int i = 0; i < message.field_size(); ++i) {
    const auto& got = message.field(i);
    const auto& want = fields()[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name(), want.name);
    EXPECT_EQ(got.json_name(), want.name);
    EXPECT_EQ(got.number(), want.number);
    EXPECT_EQ(got.label(), google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    const auto type = want.text            ? google::protobuf::FieldDescriptorProto::TYPE_STRING
                      : want.number == 800 ? google::protobuf::FieldDescriptorProto::TYPE_INT64
                                           : google::protobuf::FieldDescriptorProto::TYPE_UINT32;
    EXPECT_EQ(got.type(), type);
  }
}

TEST(RequestSchema, RegisteredInTheGeneratedPool) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("request.proto");
  ASSERT_NE(file, nullptr);
  const auto* message = pool->FindMessageTypeByName("data.Request");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message, file->message_type(0));
}

// ---- JSON form ----

TEST(RequestJson, FieldNamesInOrderAndAbsentFieldsLeftOut) {
  Request r;
  r.Url = "/a";
  r.PortSrc = 80;
  EXPECT_EQ(toJSON(r), R"({"Url":"/a","PortSrc":80})");
  EXPECT_EQ(toJSON(Request{}), "{}");

  Request full = fullRecord();
  full.CreatedAt = -1;
  full.Url = "/<x>&\"";
  full.Via = "\xFF";
  EXPECT_EQ(toJSON(full),
            R"({"Url":"/\u003cx\u003e\u0026\"","Reverse":"rev","IpSrc":"192.0.2.1",)"
            R"("IpDst":"2001:db8::1","PortSrc":51000,"PortDst":80,"TcpSeq":4294967295,)"
            R"("CreatedAt":-1,"XForwardedFor":"198.51.100.7","XRealIP":"198.51.100.8",)"
            R"("Method":"GET","Origin":"https://example.com","Referer":"https://example.com/",)"
            R"("UserAgent":"curl/7.88.1","Source":"198.51.100.7","Host":"example.com",)"
            R"("Protocol":"HTTP/1.1","Connection":"keep-alive","XRequestedWith":"XMLHttpRequest",)"
            R"("AcceptEncoding":"gzip","AcceptLanguage":"en","Accept":"*/*","Cookie":"a=b",)"
            R"("Via":")"
            "\xEF\xBF\xBD"
            R"("})");
}

}  // namespace
}  // namespace doz::record

#include "protocol/ajp13/ajp13.h"

#include <gtest/gtest.h>

#include <memory>

#include "protocol/ajp13/packet_builder.h"

namespace doz::ajp13 {
namespace {

using test::DataBuilder;
using test::forwardRequest;

// Parses an exact-size heap copy, so AddressSanitizer sees any read past the end.
struct Parsed {
  std::unique_ptr<uint8_t[]> storage;
  util::Result<AJP13> result;
};
Parsed parseCopy(const std::vector<uint8_t>& bytes) {
  auto storage = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
  std::copy(bytes.begin(), bytes.end(), storage.get());
  auto result = Parse(std::span<const uint8_t>(storage.get(), bytes.size()));
  return {std::move(storage), std::move(result)};
}

TEST(Ajp13Parse, TypicalForwardRequestDecodesEveryField) {
  auto data = forwardRequest(2);
  data.u16(3).coded(0x0B, "shop.example").coded(0x0E, "curl/8").named("X-Forwarded-For", "1.2.3.4");
  data.u8(0xFF);
  auto parsed = parseCopy(data.packet());
  ASSERT_TRUE(parsed.result.isOk()) << parsed.result.message();
  const AJP13& p = *parsed.result;
  EXPECT_EQ(p.Length(), data.bytes.size());
  EXPECT_EQ(p.Type, 2);
  EXPECT_EQ(p.Method(), "GET");
  EXPECT_EQ(p.Version, "HTTP/1.1");
  EXPECT_EQ(p.URI, "/index.jsp");
  ASSERT_TRUE(p.RemoteAddr.has_value());
  EXPECT_EQ(p.RemoteAddr->text(), "203.0.113.7");
  EXPECT_EQ(p.RemoteHost, "");
  EXPECT_EQ(p.Server, "shop.example");
  EXPECT_EQ(p.Port, 80);
  EXPECT_FALSE(p.SSL);
  auto headers = p.Headers();
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"Host", "shop.example"},
                                                          {"User-Agent", "curl/8"},
                                                          {"X-Forwarded-For", "1.2.3.4"}}));
}

TEST(Ajp13Parse, FailuresCarryTheirTextsAndTellACutPacketFromAMalformedOne) {
  using util::ErrorKind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
    ErrorKind kind;
  };
  auto long_version = DataBuilder().u8(2).u8(2).u16(65);
  long_version.bytes.resize(40, 'x');
  std::vector<uint8_t> big_length = {0x12, 0x34, 0xFF, 0xFC, 2, 2};
  const Case cases[] = {
      {"container reply",
       {'A', 'B', 0, 2, 9, 9},
       "The magic signature is not 0x12 0x34 but [65 66]",
       ErrorKind::Invalid},
      {"wrong magic in two bytes",
       {0x12, 0x35},
       "The magic signature is not 0x12 0x34 but [18 53]",
       ErrorKind::Invalid},
      {"empty buffer",
       {},
       "The packet is only 0 bytes long, its header needs 4",
       ErrorKind::Incomplete},
      {"first magic byte only",
       {0x12},
       "The packet is only 1 bytes long, its header needs 4",
       ErrorKind::Incomplete},
      {"one byte that is not the magic's",
       {'A'},
       "The packet is only 1 bytes long, its header needs 4",
       ErrorKind::Invalid},
      {"header cut after the magic",
       {0x12, 0x34, 0},
       "The packet is only 3 bytes long, its header needs 4",
       ErrorKind::Incomplete},
      {"data longer than buffer",
       {0x12, 0x34, 0, 10, 2, 2},
       "The payload should be 14 bytes long is actually only 6 bytes long",
       ErrorKind::Incomplete},
      {"length 65532 needs 65536 bytes", big_length,
       "The payload should be 65536 bytes long is actually only 6 bytes long",
       ErrorKind::Incomplete},
      {"length zero",
       {0x12, 0x34, 0, 0},
       "The packet carries no data, not even its type",
       ErrorKind::Invalid},
      {"protocol of 65 bytes in 40", long_version.packet(),
       "parseForwardRequest/Version: need 70 bytes but have 40", ErrorKind::Invalid},
      {"uri cut", DataBuilder().u8(2).u8(2).str("HTTP/1.1").u16(5).u8('/').packet(),
       "parseForwardRequest/URI: need 21 bytes but have 16", ErrorKind::Invalid},
      {"server cut",
       DataBuilder().u8(2).u8(2).str("a").str("/").str("1.2.3.4").str(std::nullopt).u16(1).packet(),
       "parseForwardRequest/Server: need 26 bytes but have 24", ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseCopy(c.bytes);
    ASSERT_FALSE(parsed.result.isOk());
    EXPECT_EQ(parsed.result.message(), c.error);
    EXPECT_EQ(parsed.result.kind(), c.kind);
  }
}

TEST(Ajp13Parse, TruncatedStructureFailsWithoutReadingPastTheData) {
  auto full = forwardRequest(2);
  full.u16(2).coded(0x0E, "agent").named("X-Real-IP", "9.9.9.9");
  const std::vector<uint8_t> whole = full.bytes;
  // Every cut of the data (the packet length always matching) must fail cleanly.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    DataBuilder b;
    b.bytes.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
    auto parsed = parseCopy(b.packet());
    EXPECT_FALSE(parsed.result.isOk());
    if (!parsed.result.isOk()) {
      EXPECT_FALSE(parsed.result.message().empty());
    }
  }
  for (size_t size : {0, 1, 2, 3}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> tiny = {0x12, 0x34, 0x00};
    tiny.resize(size);
    EXPECT_FALSE(parseCopy(tiny).result.isOk());
  }
}

TEST(Ajp13Parse, OnlyTheFirstPacketOfTheBufferCounts) {
  auto first = forwardRequest(4, "/first");
  first.u16(0);
  auto second = forwardRequest(2, "/second");
  second.u16(0);
  auto bytes = first.packet();
  auto more = second.packet();
  bytes.insert(bytes.end(), more.begin(), more.end());
  auto parsed = parseCopy(bytes);
  ASSERT_TRUE(parsed.result.isOk());
  EXPECT_EQ(parsed.result->URI, "/first");
  EXPECT_EQ(parsed.result->Method(), "POST");
}

TEST(Ajp13Parse, OtherMessageTypesKeepOnlyLengthAndType) {
  for (uint8_t type : {10, 0, 7}) {
    SCOPED_TRACE(type);
    auto parsed = parseCopy(DataBuilder().u8(type).u8(2).u8(3).packet());
    ASSERT_TRUE(parsed.result.isOk());
    EXPECT_EQ(parsed.result->Length(), 3);
    EXPECT_EQ(parsed.result->Type, type);
    EXPECT_EQ(parsed.result->Method(), "UNKNOWN");
    EXPECT_FALSE(parsed.result->Headers().has_value());
  }
}

TEST(Ajp13Method, CodesReadTheirNames) {
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "OPTIONS"},          {2, "GET"},         {7, "TRACE"},   {17, "VERSIONCONTROL"},
      {26, "BASELINECONTROL"}, {27, "MKACTIVITY"}, {0, "UNKNOWN"}, {28, "UNKNOWN"},
      {255, "UNKNOWN"}};
  for (auto [code, name] : cases) {
    SCOPED_TRACE(int{code});
    EXPECT_EQ(HTTPMethod{code}.String(), name);
  }
}

TEST(Ajp13Parse, HeaderRules) {
  auto data = forwardRequest(2, "/", "www.example.org");
  data.u16(6)
      .coded(0x0F, "skipped")  // code outside the table: skipped
      .coded(0x00, "skipped too")
      .named("X-Forwarded-For", "1.1.1.1")
      .named("X-Forwarded-For", "2.2.2.2")  // the last of a name wins
      .named("x-real-ip", "3.3.3.3")        // names keep their case
      .coded(0x0D, "http://ref/");
  auto parsed = parseCopy(data.packet());
  ASSERT_TRUE(parsed.result.isOk()) << parsed.result.message();
  const AJP13& p = *parsed.result;
  EXPECT_FALSE(p.RemoteAddr.has_value()) << "a host name is not an address";
  EXPECT_EQ(p.Header("X-Forwarded-For").value_or(""), "2.2.2.2");
  EXPECT_FALSE(p.Header("X-Real-IP").has_value());
  EXPECT_EQ(p.Header("x-real-ip").value_or(""), "3.3.3.3");
  EXPECT_EQ(p.Header("Referer").value_or(""), "http://ref/");
  EXPECT_EQ(p.Headers()->size(), 3u);
}

TEST(Ajp13Parse, SslOnlyForOneAndAbsentStringsStayEmpty) {
  for (auto [flag, ssl] : {std::pair<uint8_t, bool>{1, true}, {2, false}, {0, false}}) {
    SCOPED_TRACE(int{flag});
    DataBuilder b;
    b.u8(2)
        .u8(2)
        .str(std::nullopt)
        .str(std::nullopt)
        .str(std::nullopt)
        .str(std::nullopt)
        .str(std::nullopt)
        .u16(443)
        .u8(flag)
        .u16(0);
    auto parsed = parseCopy(b.packet());
    ASSERT_TRUE(parsed.result.isOk()) << parsed.result.message();
    EXPECT_EQ(parsed.result->SSL, ssl);
    EXPECT_EQ(parsed.result->Port, 443);
    EXPECT_EQ(parsed.result->Version, "");
    EXPECT_FALSE(parsed.result->RemoteAddr.has_value());
  }
}

TEST(Ajp13Parse, HeaderLengthFFFFIsALengthNotAnAbsentMarker) {
  auto data = forwardRequest(2);
  data.u16(1).u8(0xA0).u8(0x0E).u16(0xFFFF);  // claims 65535 value bytes that are not there
  auto parsed = parseCopy(data.packet());
  ASSERT_FALSE(parsed.result.isOk());
}

}  // namespace
}  // namespace doz::ajp13

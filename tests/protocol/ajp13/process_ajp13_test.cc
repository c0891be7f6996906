#include "protocol/ajp13/process_ajp13.h"

#include <gtest/gtest.h>

#include "protocol/ajp13/packet_builder.h"

namespace doz::ajp13 {
namespace {

using test::forwardRequest;

util::Status process(record::Request& r, const std::vector<uint8_t>& bytes) {
  return processAJP13(r, std::span<const uint8_t>(bytes.data(), bytes.size()));
}

TEST(ProcessAjp13, CopiesTheForwardedRequestIntoTheRecord) {
  auto data = forwardRequest(4, "/cart");
  data.u16(12)
      .coded(0x0D, "http://shop.example/")
      .coded(0x06, "keep-alive")
      .named("X-Forwarded-For", "198.51.100.1")
      .named("X-Real-IP", "198.51.100.2")
      .named("X-Requested-With", "XMLHttpRequest")
      .coded(0x03, "gzip")
      .coded(0x04, "en")
      .coded(0x0E, "Mozilla/5.0")
      .coded(0x01, "*/*")
      .coded(0x09, "a=1")
      .coded(0x0B, "ignored-host-header")
      .named("Via", "1.1 proxy");
  record::Request r;
  r.IpSrc = "10.0.0.1";
  ASSERT_TRUE(process(r, data.packet()).isOk());
  EXPECT_EQ(r.Url, "/cart");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Host, "shop.example");
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.Origin, "203.0.113.7");
  EXPECT_EQ(r.Source, "203.0.113.7");
  EXPECT_EQ(r.Referer, "http://shop.example/");
  EXPECT_EQ(r.Connection, "keep-alive");
  EXPECT_EQ(r.XForwardedFor, "198.51.100.1");
  EXPECT_EQ(r.XRealIP, "198.51.100.2");
  EXPECT_EQ(r.XRequestedWith, "XMLHttpRequest");
  EXPECT_EQ(r.AcceptEncoding, "gzip");
  EXPECT_EQ(r.AcceptLanguage, "en");
  EXPECT_EQ(r.UserAgent, "Mozilla/5.0");
  EXPECT_EQ(r.Accept, "*/*");
  EXPECT_EQ(r.Cookie, "a=1");
  EXPECT_EQ(r.Via, "") << "not read from AJP13";
  EXPECT_EQ(r.IpSrc, "10.0.0.1") << "network fields stay";
}

TEST(ProcessAjp13, ForwardedHostWinsAndNamesMatchExactly) {
  auto data = forwardRequest(2);
  data.u16(3)
      .named("X-Forwarded-Host", "front.example")
      .named("x-forwarded-for", "1.1.1.1")
      .named("X-Real-Ip", "2.2.2.2");
  record::Request r;
  ASSERT_TRUE(process(r, data.packet()).isOk());
  EXPECT_EQ(r.Host, "front.example");
  EXPECT_EQ(r.XForwardedFor, "");
  EXPECT_EQ(r.XRealIP, "");
}

TEST(ProcessAjp13, RemoteAddressTextForms) {
  struct Case {
    std::optional<std::string_view> remote_addr;
    const char* text;
  };
  const Case cases[] = {{"2001:DB8::0:1", "2001:db8::1"},
                        {"::ffff:192.0.2.9", "192.0.2.9"},
                        {"client.example", "<nil>"},
                        {std::nullopt, "<nil>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto data = forwardRequest(2, "/", c.remote_addr);
    data.u16(0);
    record::Request r;
    ASSERT_TRUE(process(r, data.packet()).isOk());
    EXPECT_EQ(r.Origin, c.text);
    EXPECT_EQ(r.Source, c.text);
  }
}

TEST(ProcessAjp13, FailureIsPrefixedKeepsItsKindAndLeavesTheRecordAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* message;
    util::ErrorKind kind;
  };
  const Case cases[] = {
      {"container reply",
       {'A', 'B', 0, 2, 4, 0},
       "Failed to parse AJP13 request: The magic signature is not 0x12 0x34 but [65 66]",
       util::ErrorKind::Invalid},
      {"packet cut by the segment",
       {0x12, 0x34, 0, 10, 2, 2},
       "Failed to parse AJP13 request: The payload should be 14 bytes long is actually only 6 "
       "bytes long",
       util::ErrorKind::Incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record::Request r;
    r.Url = "before";
    util::Status s = process(r, c.payload);
    ASSERT_FALSE(s.isOk());
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.kind(), c.kind);
    EXPECT_EQ(r.Url, "before");
  }
}

TEST(ProcessAjp13, NonForwardMessagesGiveNilAddressAndEmptyFields) {
  record::Request r;
  std::vector<uint8_t> ping = {0x12, 0x34, 0, 1, 10};
  ASSERT_TRUE(process(r, ping).isOk());
  EXPECT_EQ(r.Method, "UNKNOWN");
  EXPECT_EQ(r.Source, "<nil>");
  EXPECT_EQ(r.Url, "");
}

}  // namespace
}  // namespace doz::ajp13

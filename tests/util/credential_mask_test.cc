#include "util/credential_mask.h"

#include <gtest/gtest.h>

namespace doz::util {
namespace {

TEST(CredentialMask, HidesTheValuesOfCredentialFieldsOnly) {
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {R"(CONNECT {"verbose":false,"user":"u","pass":"p4ss","name":""})",
       R"(CONNECT {"verbose":false,"user":"u","pass":"********","name":""})"},
      {R"({"auth_token" : "abc", "jwt":"e.y.j", "sig":"s", "nkey":"UA", "password":"x"})",
       R"({"auth_token" : "********", "jwt":"********", "sig":"********", "nkey":"********", "password":"********"})"},
      // Quoted once more, as a failed head shows in a log line; a quote inside the value.
      {R"(malformed HTTP request "CONNECT {\"pass\":\"a\\\"b\",\"lang\":\"C\"}")",
       R"(malformed HTTP request "CONNECT {\"pass\":\"********\",\"lang\":\"C\"}")"},
      {R"({"pass":"a\"b","x":1})", R"({"pass":"********","x":1})"},
      // Cut off inside the value: hidden up to the end.
      {R"({"pass":"secr)", R"({"pass":"********)"},
      // Not a credential field: a longer key, a key that is a value, a value that is no string.
      {R"({"passport":"P1","k":"pass","token":12})", R"({"passport":"P1","k":"pass","token":12})"},
      {"GET /?pass=1 HTTP/1.1", "GET /?pass=1 HTTP/1.1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasCredentials(c.text), c.text != c.masked);
    EXPECT_EQ(maskCredentials(c.text), c.masked);
  }
}

}  // namespace
}  // namespace doz::util

#include "protocol/http/url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace doz::http {
namespace {

struct Case {
  const char* name;
  std::string target;
  bool authority_only;
  const char* url;   // re-serialised form, or nullptr when parsing fails
  const char* host;  // or the error text when parsing fails
};

TEST(RequestTarget, ParsesAndWritesBackLikeTheWire) {
  const Case cases[] = {
      {"origin form", "/a/b?x=1&y=2", false, "/a/b?x=1&y=2", ""},
      {"double question mark keeps both", "/a??", false, "/a??", ""},
      {"path with brackets and sub-delims kept", "/p[1]!$&'()*+,;=:@", false, "/p[1]!$&'()*+,;=:@",
       ""},
      {"sub-delims escaped once the path must be rewritten", "/a!b\"", false, "/a%21b%22", ""},
      {"percent sign decoded from escape is escaped again", "/%25\"", false, "/%25%22", ""},
      {"double slash path is no authority", "//x/y", false, "//x/y", ""},
      {"absolute url", "http://h.example:8080/p?q", false, "http://h.example:8080/p?q",
       "h.example:8080"},
      {"absolute url without path", "https://h.example", false, "https://h.example", "h.example"},
      {"ipv6 literal host", "http://[2001:db8::1]:80/x", false, "http://[2001:db8::1]:80/x",
       "[2001:db8::1]:80"},
      {"zone in ipv6 literal", "http://[fe80::1%25en0]/", false, "http://[fe80::1%25en0]/",
       "[fe80::1%en0]"},
      {"escaped non-ascii host decoded", "http://b%c3%bccher.example/", false,
       "http://b%C3%BCcher.example/",
       "b\xc3\xbc"
       "cher.example"},
      {"raw non-ascii host escaped in url only",
       "http://b\xc3\xbc"
       "cher.example/",
       false, "http://b%C3%BCcher.example/",
       "b\xc3\xbc"
       "cher.example"},
      {"userinfo checked then dropped", "http://u%40x:p@h/", false, "http://h/", "h"},
      {"last at sign ends userinfo", "http://u@v@h/", false, "http://h/", "h"},
      {"empty authority", "http:///p", false, "http:///p", ""},
      {"scheme with rooted path and no authority", "http:/p", false, "http:/p", ""},
      {"opaque url", "mailto:someone", false, "mailto:someone", ""},
      {"asterisk", "*", false, "*", ""},
      {"connect authority", "example.com:443", true, "//example.com:443", "example.com:443"},
      {"connect authority with path and query", "h:1/p?q", true, "//h:1/p?q", "h:1"},
      // failures
      {"invalid escape", "/%zz", false, nullptr, "invalid URL escape \"%zz\""},
      {"escape at the end", "/%", false, nullptr, "invalid URL escape \"%\""},
      {"not rooted", "a/b", false, nullptr, "invalid URI for request"},
      {"colon first", ":a", false, nullptr, "missing protocol scheme"},
      {"empty", "", false, nullptr, "empty url"},
      {"delete byte", "/a\x7f", false, nullptr, "net/url: invalid control character in URL"},
      {"unclosed ipv6 literal", "http://[::1/", false, nullptr, "missing ']' in host"},
      {"port with letters", "http://h:8o/", false, nullptr, "invalid port \":8o\" after host"},
      {"junk after ipv6 literal", "http://[::1]x/", false, nullptr,
       "invalid port \"x\" after host"},
      {"brace in host", "http://h{x}/", false, nullptr, "invalid character \"{\" in host name"},
      {"escaped ascii in host", "http://h%41/", false, nullptr, "invalid URL escape \"%41\""},
      {"bad userinfo", "http://u{@h/", false, nullptr, "net/url: invalid userinfo"},
      {"bad escape in userinfo", "http://u%zz@h/", false, nullptr, "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<char[]> copy(new char[c.target.size() ? c.target.size() : 1]);
    std::copy(c.target.begin(), c.target.end(), copy.get());
    RequestUrl url;
    const util::Status status =
        parseRequestTarget(std::string_view(copy.get(), c.target.size()), c.authority_only, url);
    if (c.url == nullptr) {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.message(), c.host);
      continue;
    }
    ASSERT_TRUE(status.isOk()) << status.message();
    std::string out;
    appendUrl(out, url);
    EXPECT_EQ(out, c.url);
    EXPECT_EQ(url.host(), c.host);
  }
}

}  // namespace
}  // namespace doz::http

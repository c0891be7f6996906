#include "util/url_mask.h"

#include <gtest/gtest.h>

namespace doz::util {
namespace {

TEST(MaskURL, PasswordOfTheUserInformationNeverShows) {
  struct Case {
    const char* name;
    const char* url;
    const char* shown;
  } cases[] = {
      {"no user information", "nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"user alone", "nats://bob@127.0.0.1:4222", "nats://bob@127.0.0.1:4222"},
      {"user and password", "nats://bob:s3cret@127.0.0.1:4222",
       "nats://bob:********@127.0.0.1:4222"},
      {"empty password shows as empty", "nats://bob:@127.0.0.1:1", "nats://bob:@127.0.0.1:1"},
      {"empty user", "https://:k3y@127.0.0.1/", "https://:********@127.0.0.1/"},
      {"at sign inside the password", "nats://bob:p@ss@127.0.0.1:1",
       "nats://bob:********@127.0.0.1:1"},
      {"colon inside the password", "nats://bob:a:b@127.0.0.1:1",
       "nats://bob:********@127.0.0.1:1"},
      {"path and query kept", "https://u:pw@127.0.0.1:8443/base?x=1#f",
       "https://u:********@127.0.0.1:8443/base?x=1#f"},
      {"at sign in the path is not user information", "https://127.0.0.1/a:b@c",
       "https://127.0.0.1/a:b@c"},
      {"at sign in the query is not user information", "https://127.0.0.1?mail=a:b@c",
       "https://127.0.0.1?mail=a:b@c"},
      {"IPv6 host without password", "nats://bob@[::1]:4222", "nats://bob@[::1]:4222"},
      {"IPv6 host with password", "nats://bob:pw@[::1]:4222", "nats://bob:********@[::1]:4222"},
      {"no scheme", "bob:pw@127.0.0.1:1", "bob:********@127.0.0.1:1"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskURL(c.url), c.shown);
  }
}

TEST(MaskURLList, EveryServerOfTheListIsMaskedAndTheSeparatorsKept) {
  struct Case {
    const char* name;
    const char* urls;
    const char* shown;
  } cases[] = {
      {"one", "nats://a:p@127.0.0.1:1", "nats://a:********@127.0.0.1:1"},
      {"two", "nats://a:p@127.0.0.1:1,tls://b:q@[::1]:2",
       "nats://a:********@127.0.0.1:1,tls://b:********@[::1]:2"},
      {"blanks around parts", " nats://a:p@127.0.0.1:1 ,\tnats://127.0.0.1:2 ",
       " nats://a:********@127.0.0.1:1 ,\tnats://127.0.0.1:2 "},
      {"empty parts", "nats://a:p@127.0.0.1:1,,", "nats://a:********@127.0.0.1:1,,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskURLList(c.urls), c.shown);
  }
}

}  // namespace
}  // namespace doz::util

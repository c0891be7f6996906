#include "capture/filter_check.h"

#include <gtest/gtest.h>

namespace doz::capture {
namespace {

TEST(CheckFilter, CompilesWithoutAnInterfaceOrPrivilege) {
  const struct {
    const char* name;
    const char* filter;
    int64_t snapshot_len;
    const char* error;  // part of libpcap's message; nullptr: compiles
  } cases[] = {
      {"default", "tcp", 8192, nullptr},
      {"port", "tcp port 8080", 8192, nullptr},
      {"vlan and IPv6", "tcp or (vlan and ip6 and tcp)", 8192, nullptr},
      {"empty filter takes everything", "", 8192, nullptr},
      {"zero snapshot length means the largest", "tcp", 0, nullptr},
      {"snapshot length beyond int", "tcp", int64_t{1} << 40, nullptr},
      {"port without a number", "tcp port", 8192, "syntax error"},
      {"unknown keyword", "tcpp", 8192, "syntax error"},
      {"port out of range", "tcp port 70000", 8192, "70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status status = checkFilter(c.filter, c.snapshot_len);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.isOk()) << status.message();
    } else {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.kind(), util::ErrorKind::Invalid);
      EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
    }
  }
}

}  // namespace
}  // namespace doz::capture

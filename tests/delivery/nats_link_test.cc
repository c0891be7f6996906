#include "delivery/nats_link.h"

#include <gtest/gtest.h>

#include "delivery/delivery_options.h"
#include "delivery/encoded_conn.h"
#include "delivery/nats_dial.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace doz::delivery {
namespace {

TEST(SplitServers, BlanksAroundPartsAndEmptyPartsAreDropped) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::string> servers;
  } cases[] = {
      {"single", "nats://a:4222", {"nats://a:4222"}},
      {"blanks around parts", " nats://a:1 ,\tnats://b:2 ", {"nats://a:1", "nats://b:2"}},
      {"empty parts", "nats://a:1,,", {"nats://a:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitServers(c.url), c.servers);
  }
}

TEST(ReadCAFile, ErrorsNameTheFailingStepAndPath) {
  test::TempDir dir;
  util::Result<std::string> missing = readCAFile(dir.file("none.pem"));
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.message(), "open " + dir.file("none.pem") + ": no such file or directory");

  util::Result<std::string> directory = readCAFile(dir.path());
  ASSERT_FALSE(directory.isOk());
  EXPECT_EQ(directory.message(), "read " + dir.path() + ": is a directory");

  util::Result<std::string> ok = readCAFile(dir.write("ca.pem", "PEM"));
  ASSERT_TRUE(ok.isOk());
  EXPECT_EQ(*ok, "PEM");
}

TEST(NewEncodedConn, UnknownEncoderAndClosedConnectionAreRefused) {
  settings::Config config;
  config.NatsURL = test::sharedNatsURL();
  util::Result<natsConnection*> conn = openNatsConnection(natsOptionsOf(config), false);
  ASSERT_TRUE(conn.isOk()) << conn.message();
  auto link = std::make_shared<const NatsLink>(*conn, 1);

  auto unknown = newEncodedConn(link, "gob");
  ASSERT_FALSE(unknown.isOk());
  EXPECT_EQ(unknown.message(), "no encoder registered for 'gob'");

  auto json = newEncodedConn(link, "json");
  ASSERT_TRUE(json.isOk());

  link->close();
  link->close();  // a second close has no effect
  auto closed = newEncodedConn(link, "json");
  ASSERT_FALSE(closed.isOk());
  EXPECT_EQ(closed.message(), "nats: connection closed");
}

}  // namespace
}  // namespace doz::delivery

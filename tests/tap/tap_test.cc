#include <gtest/gtest.h>
#include <nats/nats.h>

#include <sstream>
#include <string>

#include "record/request.h"
#include "support/nats_server.h"
#include "support/process.h"

namespace doz {
namespace {

using namespace std::chrono_literals;

// A plain client that publishes what the sensor would.
class Publisher {
 public:
  explicit Publisher(const std::string& url) { natsConnection_ConnectTo(&conn_, url.c_str()); }
  ~Publisher() { natsConnection_Destroy(conn_); }
  bool ok() const { return conn_ != nullptr; }
  void publish(const std::string& subject, const std::string& data) {
    natsConnection_Publish(conn_, subject.c_str(), data.data(), static_cast<int>(data.size()));
    natsConnection_Flush(conn_);
  }

 private:
  natsConnection* conn_ = nullptr;
};

TEST(Tap, PrintsRecordsAsJSONAndFingerprintsAsReceived) {
  const std::string url = test::sharedNatsURL();
  Publisher pub(url);
  ASSERT_TRUE(pub.ok());
  test::BackgroundProcess tap({test::builtProgram("dozorovudid-tap"), "-nats-url", url, "-subject",
                               "tap.requests", "-fingerprints", "tap.fp", "-count", "1", "-timeout",
                               "60s"});
  // The tool prints nothing until it has subscribed; a fingerprint shows it is ready.
  const std::string fingerprint = R"({"ip":"203.0.113.9","hash":"ab"})";
  ASSERT_TRUE(test::waitUntil([&] {
    pub.publish("tap.fp", fingerprint);
    return tap.out().find(fingerprint + "\n") != std::string::npos;
  }));

  pub.publish("tap.requests", std::string(1, '\x04'));  // not a record: reported, not fatal
  ASSERT_TRUE(test::waitUntil([&] { return !tap.err().empty(); })) << tap.err();

  record::Request r;
  r.Url = "/tap?x=1";
  r.PortSrc = 80;
  r.Method = "GET";
  auto bytes = r.Marshal();
  pub.publish("tap.requests", std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(tap.wait(10s), 0) << tap.err();
  EXPECT_NE(tap.out().find(record::toJSON(r) + "\n"), std::string::npos) << tap.out();
  EXPECT_NE(tap.err().find("Failed to decode record"), std::string::npos) << tap.err();
}

TEST(Tap, RawSubjectIsPrintedAsReceivedAndCounted) {
  const std::string url = test::sharedNatsURL();
  Publisher pub(url);
  ASSERT_TRUE(pub.ok());
  test::BackgroundProcess tap({test::builtProgram("dozorovudid-tap"), "-nats-url", url, "-subject",
                               "tap.raw.requests", "-fingerprints", "tap.raw.fp", "-raw",
                               "tap.dead", "-count", "2", "-timeout", "60s"});
  // A fingerprint (not counted) shows that the tool has subscribed.
  ASSERT_TRUE(test::waitUntil([&] {
    pub.publish("tap.raw.fp", "{}");
    return tap.out().find("{}\n") != std::string::npos;
  }));
  const std::string letter =
      R"({"source":"/var/log/a.log","position":3,"reason":"r","data_base64":"YQ=="})";
  pub.publish("tap.dead", letter);
  pub.publish("tap.dead", "not JSON at all");
  EXPECT_EQ(tap.wait(10s), 0) << tap.err();
  // The probe fingerprints arrive on their own subscription, so one may still be printed
  // between or after the letters: they are left out.
  const std::string out = tap.out();
  std::string letters;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line != "{}") letters += line + "\n";
  EXPECT_EQ(letters, letter + "\nnot JSON at all\n") << out;
}

TEST(Tap, HelpPrintsUsageAndUnknownFlagFails) {
  test::RunResult help = test::runProcess({test::builtProgram("dozorovudid-tap"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("-count N"), std::string::npos);

  test::RunResult bad = test::runProcess({test::builtProgram("dozorovudid-tap"), "-bogus", "1"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
}

TEST(Tap, UnreachableServerMessageMasksThePassword) {
  const std::string port = std::to_string(test::freePort());
  test::RunResult r = test::runProcess({test::builtProgram("dozorovudid-tap"), "-nats-url",
                                        "nats://tap:pw-never-shown@127.0.0.1:" + port});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("nats://tap:********@127.0.0.1:" + port + ": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pw-never-shown"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace doz

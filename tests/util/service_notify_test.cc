#include "util/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace doz::util {
namespace {

// Sets an environment variable for one test and removes it again.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~EnvScope() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(NotifyReady, TellsTheManagerListeningOnNotifySocket) {
  test::TempDir dir;
  const std::string path = dir.file("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    EnvScope env("NOTIFY_SOCKET", path);
    notifyReady();
  }
  char buf[256];
  // The datagram is queued before notifyReady returns, so this does not wait.
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
}

TEST(NotifyReady, WithoutAManagerNothingHappens) {
  unsetenv("NOTIFY_SOCKET");
  notifyReady();
  EnvScope env("NOTIFY_SOCKET", "/nonexistent/notify");
  notifyReady();  // nobody listens: still returns, nothing else changes
  SUCCEED();
}

}  // namespace
}  // namespace doz::util

#include "util/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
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

// The descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Nobody listens where NOTIFY_SOCKET points, or it is not set: the call returns, and leaves
// the environment, the file system and the descriptor table as they were.
TEST(NotifyReady, WithoutAManagerNothingHappens) {
  test::TempDir dir;
  // A socket file whose listener has gone: connecting to it is refused.
  const std::string stale = dir.file("stale");
  {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(stale.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  const std::string unique = std::to_string(getpid());
  struct Case {
    const char* name;
    std::optional<std::string> value;  // NOTIFY_SOCKET, or none when unset
    std::string absent;                // a path that must not exist afterwards, or ""
  };
  const Case cases[] = {
      {"not set", std::nullopt, ""},
      {"a path nobody binds", dir.file("notify"), dir.file("notify")},
      {"a path in a missing directory", dir.file("missing/notify"), dir.file("missing")},
      {"an abstract name nobody binds", "@doz-notify-test-" + unique, ""},
      {"a relative path", "doz-notify-test-" + unique, "doz-notify-test-" + unique},
      {"a socket file without a listener", stale, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv("NOTIFY_SOCKET", c.value->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    const size_t descriptors = openDescriptors();
    notifyReady();
    EXPECT_EQ(openDescriptors(), descriptors) << "no socket is left open";
    const char* after = getenv("NOTIFY_SOCKET");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.value)
        << "the variable is left as it was";
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.absent)) << "nothing is created at " << c.absent;
    }
    unsetenv("NOTIFY_SOCKET");
  }
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_socket(stale, error)) << "the stale socket file is left alone";
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only the stale socket file is in the directory";
}

}  // namespace
}  // namespace doz::util

#include "util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace doz::util {
namespace {

TEST(ErrnoText, LowerCasesTheFirstLetterButKeepsInitialisms) {
  struct Case {
    const char* name;
    int err;
    const char* expected;
  };
  const Case cases[] = {
      {"missing file", ENOENT, "no such file or directory"},
      {"refused permission", EACCES, "permission denied"},
      {"refused connection", ECONNREFUSED, "connection refused"},
      {"input/output", EIO, "input/output error"},
      {"text opening with an initialism", EDOTDOT, "RFS specific error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errnoText(c.err), c.expected);
  }
}

TEST(SystemErrorText, KeepsTheLibraryWording) {
  struct Case {
    const char* name;
    int err;
    const char* expected;
  };
  const Case cases[] = {
      {"missing file", ENOENT, "No such file or directory"},
      {"directory", EISDIR, "Is a directory"},
      {"text opening with an initialism", EDOTDOT, "RFS specific error"},
      {"unknown value", 100000, "Unknown error 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemErrorText(c.err), c.expected);
  }
}

TEST(PathError, NamesThePathAndTheCause) {
  struct Case {
    const char* name;
    Error error;
    const char* message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"path and cause", pathError("/var/log/x", "not a regular file"),
       "/var/log/x: not a regular file", ErrorKind::Io},
      {"path, cause and kind", pathError("/x", "gone", ErrorKind::NotFound), "/x: gone",
       ErrorKind::NotFound},
      {"failed call", pathError("open", "/x", ENOENT), "open /x: no such file or directory",
       ErrorKind::Io},
      {"failed call with kind", pathError("read", "/x", EISDIR, ErrorKind::Invalid),
       "read /x: is a directory", ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.kind, c.kind);
  }
}

}  // namespace
}  // namespace doz::util

// Temporary directories for tests, removed with everything inside when the object dies.
#pragma once

#include <string>

namespace doz::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the named file (created or replaced) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A directory for scratch files of this test process (under $TMPDIR or /tmp).
std::string sharedTempRoot();

std::string readWholeFile(const std::string& path);

}  // namespace doz::test

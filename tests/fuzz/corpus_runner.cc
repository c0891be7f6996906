// Runs a fuzz target over every file of its corpus directories (or over single files), so
// a corpus doubles as a regression test without libFuzzer.
//
//   <target> PATH...   each PATH a directory (walked recursively) or a file
//
// Fails (status 1) when no PATH is given, when a PATH does not exist or cannot be read, and
// when a directory holds no file: a corpus that went missing must not pass as an empty run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "corpus file %s cannot be read\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // An exact-size heap copy, so AddressSanitizer sees any over-read.
  auto copy = std::make_unique<uint8_t[]>(bytes.empty() ? 1 : bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  return true;
}

// Runs every regular file below `dir`; false when one cannot be read or there is none.
bool runDirectory(const std::filesystem::path& dir, size_t& count) {
  size_t here = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    if (!runFile(it->path())) return false;
    ++here;
  }
  if (error) {
    std::fprintf(stderr, "corpus %s: %s\n", dir.c_str(), error.message().c_str());
    return false;
  }
  if (here == 0) {
    std::fprintf(stderr, "corpus %s holds no input\n", dir.c_str());
    return false;
  }
  count += here;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 1;
  }
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
      std::fprintf(stderr, "corpus %s does not exist\n", path.c_str());
      return 1;
    }
    if (std::filesystem::is_directory(status)) {
      if (!runDirectory(path, count)) return 1;
    } else {
      if (!runFile(path)) return 1;
      ++count;
    }
  }
  std::printf("ran %zu inputs\n", count);
  return 0;
}

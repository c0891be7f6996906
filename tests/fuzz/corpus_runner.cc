// Runs a fuzz target over every file of its corpus directories (or over single files), so
// a corpus doubles as a regression test without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
void runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exact-size heap copy, so AddressSanitizer sees any over-read.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  auto* copy = new uint8_t[exact.size() ? exact.size() : 1];
  std::copy(exact.begin(), exact.end(), copy);
  LLVMFuzzerTestOneInput(copy, exact.size());
  delete[] copy;
}
}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) {
          runFile(entry.path());
          ++count;
        }
      }
    } else {
      runFile(p);
      ++count;
    }
  }
  std::printf("ran %zu inputs\n", count);
  return 0;
}

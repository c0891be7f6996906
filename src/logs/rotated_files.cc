#include "logs/rotated_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "logs/gzip_reader.h"

namespace doz::logs {
namespace {

constexpr size_t kMaxNumberDigits = 5;  // dates ("20261217") are not rotation numbers
// What compressed rotated files end with, after their rotation number.
constexpr std::array<std::string_view, 8> kCompressedSuffixes = {".gz",  ".bz2",  ".xz", ".zst",
                                                                 ".lz4", ".lzma", ".Z",  ".zip"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the file's first bytes (decompressed for gzip) and its identity.
void readStart(int fd, RotatedFile& f) {
  if (f.gzip) {
    auto identity = readGzipIdentity(fd);
    if (!identity) return;
    f.file = *identity;
    GzipReader reader(fd);
    char first[util::kFingerprintBytes];
    size_t have = 0;
    while (have < sizeof first) {
      auto got = reader.read(first + have, sizeof first - have);
      if (!got) return;
      if (*got == 0) break;
      have += *got;
    }
    f.first.assign(first, have);
    f.readable = true;
    return;
  }
  auto identity = util::readFileIdentity(fd);
  if (!identity) return;
  f.file = *identity;
  char first[util::kFingerprintBytes];
  ssize_t n;
  do {
    n = ::pread(fd, first, sizeof first, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return;
  f.first.assign(first, static_cast<size_t>(n));
  f.readable = true;
}

}  // namespace

bool rotationLikeName(std::string_view base, std::string_view name,
                      std::optional<uint32_t>& number) {
  number.reset();
  if (name.size() <= base.size() + 1 || !name.starts_with(base)) return false;
  std::string_view rest = name.substr(base.size());
  const char separator = rest[0];
  if ((separator != '.' && separator != '-' && separator != '_') || !isDigit(rest[1])) {
    return false;
  }
  if (separator == '.') {
    const std::string_view after = rest.substr(1);
    const size_t dot = after.find('.');
    const std::string_view digits = after.substr(0, dot);
    const std::string_view suffix =
        dot == std::string_view::npos ? std::string_view() : after.substr(dot);
    const bool known_suffix =
        suffix.empty() || std::find(kCompressedSuffixes.begin(), kCompressedSuffixes.end(),
                                    suffix) != kCompressedSuffixes.end();
    if (known_suffix && digits.size() <= kMaxNumberDigits &&
        std::all_of(digits.begin(), digits.end(), isDigit)) {
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size()) number = n;
    }
  }
  return true;
}

std::vector<RotatedFile> listRotatedFiles(const std::string& dir, const std::string& base) {
  std::vector<RotatedFile> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == base || !name.starts_with(base)) continue;
    RotatedFile f;
    f.name = name;
    f.path = dir == "/" ? "/" + f.name : dir + "/" + f.name;
    f.rotation_like = rotationLikeName(base, name, f.number);
    f.gzip = gzipName(name);
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtime_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Other compressions are not read: their bytes are not lines.
    const bool compressed =
        std::any_of(kCompressedSuffixes.begin(), kCompressedSuffixes.end(),
                    [&](std::string_view suffix) { return name.ends_with(suffix); });
    const int fd =
        compressed && !f.gzip ? -1 : ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      readStart(fd, f);
      ::close(fd);
    }
    files.push_back(std::move(f));
  }
  ::closedir(d);
  return files;
}

void sortOldestFirst(std::vector<RotatedFile>& files) {
  const bool numbered = std::all_of(files.begin(), files.end(),
                                    [](const RotatedFile& f) { return f.number.has_value(); });
  if (numbered) {
    std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
      return std::tie(*b.number, a.name) < std::tie(*a.number, b.name);
    });
    return;
  }
  std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
    return std::tie(a.mtime_nanos, a.name) < std::tie(b.mtime_nanos, b.name);
  });
}

}  // namespace doz::logs

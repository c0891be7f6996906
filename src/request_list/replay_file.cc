#include "request_list/replay_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "record/fingerprint.h"
#include "record/request.h"
#include "request_list/csv_reader.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/rfc3339.h"

namespace doz::request_list {
namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads `fd`; once `stop` is requested, the input ends (the caller, which holds the same
// token, tells that end from the file's).
ReadBytes readFromFd(int fd, const std::string& path, std::stop_token stop) {
  return [fd, &path, stop = std::move(stop)](std::span<char> out) -> util::Result<size_t> {
    if (stop.stop_requested()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return util::pathError("read", path, errno);
    }
  };
}

// SHA-1 in 40 lower-case hex digits, with the digest context kept between calls.
class Sha1Hex {
 public:
  Sha1Hex() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~Sha1Hex() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha1Hex(const Sha1Hex&) = delete;
  Sha1Hex& operator=(const Sha1Hex&) = delete;

  // Replaces `hex` by the digest of `data` (reusing its buffer); empty text when the
  // digest is not available.
  void operator()(std::string_view data, std::string& hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (md_ == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, digest, &size) != 1) {
      hex.clear();
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char text[2 * EVP_MAX_MD_SIZE];
    for (unsigned int i = 0; i < size; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    hex.assign(text, 2 * size);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The local zone offset, asked of the C library once per quarter hour: zone changes take
// effect on quarter-hour boundaries of UTC.
class LocalOffsetCache {
 public:
  int32_t at(int64_t unix_seconds) {
    int64_t bucket = unix_seconds >= 0 ? unix_seconds / kBucket : (unix_seconds + 1) / kBucket - 1;
    if (!valid_ || bucket != bucket_) {
      offset_ = util::localUtcOffset(unix_seconds);
      bucket_ = bucket;
      valid_ = true;
    }
    return offset_;
  }

 private:
  static constexpr int64_t kBucket = 15 * 60;
  bool valid_ = false;
  int64_t bucket_ = 0;
  int32_t offset_ = 0;
};

bool hasSpecialPrefix(std::string_view address) {
  return address.size() >= kSpecialNetworkPrefix.size() &&
         address.substr(0, kSpecialNetworkPrefix.size()) == kSpecialNetworkPrefix;
}

}  // namespace

util::Status replayFile(const pipeline::SourceContext& ctx) {
  const std::string& path = ctx.config.RequestsFile;
  const int64_t sleep_for = ctx.config.SleepFor.ns;
  const bool pacing = sleep_for > 1;
  ctx.random.seed(static_cast<uint64_t>(ctx.clock.nowNanos()));

  Sha1Hex sha1;
  LocalOffsetCache offsets;
  // Reused from record to record so that their buffers stay allocated: every field that
  // varies is assigned anew below, the others keep the values set here.
  record::Fingerprint fp;
  fp.ClientID = kClientID;
  util::JsonWriter json;

  const size_t max_line_bytes =
      ctx.config.MaxLineBytes > 0 ? static_cast<size_t>(ctx.config.MaxLineBytes) : 0;

  while (!ctx.stop.stop_requested()) {  // one pass per iteration
    // O_NONBLOCK: a named pipe without a writer would hold open(2) until one came.
    File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0) {
      const util::Error cause = util::pathError("open", path, errno);
      return util::makeError("Failed to open request file '" + path + "': " + cause.message,
                             util::ErrorKind::NotFound);
    }
    // The list is read again at every pass, which only a regular file allows: a pipe gives
    // its lines once, a device (/dev/zero) may never end a line.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return util::makeError("Failed to open request file '" + path + "': not a regular file",
                             util::ErrorKind::Invalid);
    }
    (void)::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    CsvReader reader(readFromFd(file.fd(), path, ctx.stop), ' ', max_line_bytes);
    while (!ctx.stop.stop_requested()) {
      const int64_t start = pacing ? ctx.clock.monotonicNanos() : 0;
      auto got = reader.read();
      if (ctx.stop.stop_requested()) break;  // what was read may be cut short
      if (!got) {
        if (got.kind() == util::ErrorKind::Io) {
          return util::makeError("Failed to read request file '" + path + "': " + got.message(),
                                 util::ErrorKind::Io);
        }
        util::logLine(got.message());
        continue;
      }
      if (!*got) break;  // end of this pass
      if (reader.fieldCount() < 2) {
        util::logf("record on line %d: %zu field(s), an address and a URL are needed",
                   reader.recordLine(), reader.fieldCount());
        continue;
      }
      // Waits while the sink has no room; a stop ends the pass before the record is built.
      if (!ctx.outlet.waitToRead()) break;
      const std::string_view address = reader.field(0);
      const std::string_view url = reader.field(1);
      const int64_t now = ctx.clock.nowNanos();

      record::Request request;
      request.IpSrc = address;
      request.Source = address;
      request.Url = url;
      request.UserAgent = kUserAgent;
      request.Host = kDemoHost;
      request.CreatedAt = now;
      ctx.outlet.deliver(std::move(request));

      if (url.find('.') == std::string_view::npos) {
        const bool special = hasSpecialPrefix(address);
        if (special || ctx.random.uniform(10) < 5) {
          fp.Remote = address;
          fp.Url = url;
          if (special) {
            fp.Fingerprint = kSpecialFingerprint;
          } else {
            sha1(address, fp.Fingerprint);
          }
          fp.CreatedAt = record::Instant::fromUnixNanos(now, 0);
          fp.CreatedAt.utc_offset_seconds = offsets.at(fp.CreatedAt.unix_seconds);
          fp.Source = address;
          json.clear();
          if (record::writeJSON(json, fp) && ctx.publishJSON) {
            (void)ctx.publishJSON(kFingerprintSubject, json.str());
          }
        }
      }

      if (pacing) {
        const int64_t elapsed = ctx.clock.monotonicNanos() - start;
        if (elapsed < sleep_for) ctx.clock.sleepFor(sleep_for - elapsed, ctx.stop);
      }
    }
  }
  return {};
}

}  // namespace doz::request_list

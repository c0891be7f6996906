#include "logs/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logs/gzip_reader.h"
#include "util/log.h"
#include "util/os_error.h"

namespace doz::logs {
namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

int64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::string cutLineMessage(const std::string& path, const FollowedLine& line, size_t bound) {
  return path + ": line at byte offset " + std::to_string(line.offset) + " (line " +
         std::to_string(line.number) + " since following began) is " + std::to_string(line.length) +
         " bytes long, more than -max-line-bytes allows (" + std::to_string(bound) + "): dropped";
}

// One open file: where reading stands, the unread bytes, and a held-back partial line.
struct FileFollower::Tracked {
  int fd = -1;
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool fifo = false;
  off_t offset = 0;  // bytes read from fd so far
  std::unique_ptr<char[]> buf{new char[kReadBytes]};
  size_t start = 0, end = 0;    // unconsumed bytes of buf
  std::string partial;          // kept bytes of an unfinished line that left buf
  uint64_t skipped = 0;         // bytes of the unfinished line beyond the bound, not kept
  uint64_t line_start = 0;      // file offset of the unfinished line's first byte
  uint64_t lines = 0;           // lines delivered from this file
  int64_t quiet_until = 0;      // rotated-away files: when to close, monotonic milliseconds
  util::FileIdentity identity;  // read when its first line is delivered
  bool identified = false;
  std::string path;                  // for messages about a gzip file
  std::unique_ptr<GzipReader> gzip;  // reads fd decompressed
  uint64_t skip = 0;                 // decompressed bytes still to pass over
  bool complete = false;             // closed once read to its end

  ~Tracked() {
    if (fd >= 0) ::close(fd);
  }
  void restart() {
    offset = 0;
    start = end = 0;
    partial.clear();
    skipped = 0;
    line_start = 0;
    lines = 0;
    identified = false;
  }
};

FileFollower::FileFollower(std::string path, FollowerOptions options, ResumeOptions resume,
                           int inotify_fd, int stop_fd)
    : path_(std::move(path)),
      options_(options),
      resume_(std::move(resume)),
      inotify_fd_(inotify_fd),
      stop_fd_(stop_fd) {
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_.assign(1, '.');
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

FileFollower::~FileFollower() {
  current_.reset();
  moved_.clear();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

util::Result<std::unique_ptr<FileFollower>> FileFollower::open(const std::string& path,
                                                               FollowerOptions options,
                                                               ResumeOptions resume) {
  const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) {
    return util::makeError("FATAL -- failed to create Watcher", util::ErrorKind::Internal);
  }
  const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(ino);
    return util::makeError(util::systemErrorText(err), util::ErrorKind::Io);
  }
  std::unique_ptr<FileFollower> f(new FileFollower(path, options, std::move(resume), ino, stop));
  // The directory first, so that a file created right after the open below is not missed.
  f->dir_wd_ = inotify_add_watch(ino, f->dir_.c_str(), kDirEvents);
  if (f->dir_wd_ < 0) return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  const ResumeOptions& r = f->resume_;
  for (const ReadFirst& first : r.read_first) {
    auto opened = first.gzip ? f->openGzip(first.path, first.offset)
                             : f->openTracked(first.path, /*at_end=*/false, first.offset);
    if (!opened) return opened.error();
    if (!*opened) continue;
    Tracked& t = **opened;
    if (first.named_as) {
      t.identity = *first.named_as;
      t.identified = true;
    }
    t.quiet_until = monotonicMillis() + options.moved_quiet.count();
    f->moved_.push_back(std::move(*opened));
  }
  const bool at_end = !r.start_offset.has_value();
  if (util::Status s = f->openCurrent(at_end, r.start_offset.value_or(0)); !s) return s.error();
  return f;
}

util::Error FileFollower::fail(util::Error e) {
  failed_ = e;
  return e;
}

util::Result<std::unique_ptr<FileFollower::Tracked>> FileFollower::openTracked(
    const std::string& path, bool at_end, uint64_t offset) {
  // Non-blocking, so that opening a FIFO does not wait for a writer and reading one does
  // not wait for data (a regular file ignores the flag).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<Tracked>();  // waited for through the directory
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  }
  auto t = std::make_unique<Tracked>();
  t->fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return util::makeError("not a regular file or a named pipe", util::ErrorKind::Invalid);
  }
  t->fifo = S_ISFIFO(st.st_mode);
  t->dev = st.st_dev;
  t->ino = st.st_ino;
  // Watch the open file itself (not whatever the path names by then).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  t->wd = inotify_add_watch(inotify_fd_, self.c_str(), kFileEvents);
  if (t->wd < 0) t->wd = inotify_add_watch(inotify_fd_, path.c_str(), kFileEvents);
  if (t->wd < 0) return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  if (!t->fifo) {
    const off_t at =
        at_end ? lseek(fd, 0, SEEK_END) : lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
    t->offset = at;
    t->line_start = static_cast<uint64_t>(at);
  }
  return t;
}

util::Result<std::unique_ptr<FileFollower::Tracked>> FileFollower::openGzip(const std::string& path,
                                                                            uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<Tracked>();
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  }
  auto t = std::make_unique<Tracked>();
  t->fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  t->dev = st.st_dev;
  t->ino = st.st_ino;
  t->path = path;
  if (auto identity = readGzipIdentity(fd)) {
    t->identity = *identity;
    t->identified = true;
  }
  t->gzip = std::make_unique<GzipReader>(fd);
  t->skip = offset;
  t->line_start = offset;
  t->complete = true;
  return t;
}

ssize_t FileFollower::readSome(Tracked& t) {
  if (!t.gzip) {
    ssize_t n;
    do {
      n = ::read(t.fd, t.buf.get(), kReadBytes);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  for (;;) {
    auto got = t.gzip->read(t.buf.get(), kReadBytes);
    if (!got) {
      // Lines that cannot be decompressed are lost, not the follower: the file ends here.
      struct stat st {};
      const long long size = ::fstat(t.fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
      util::logf("%s (%lld bytes): cannot read its lines: %s\n", t.path.c_str(), size,
                 got.message().c_str());
      return 0;
    }
    size_t n = *got;
    if (n == 0) return 0;
    if (t.skip == 0) return static_cast<ssize_t>(n);
    if (t.skip >= n) {
      t.skip -= n;
      continue;
    }
    const size_t kept = n - static_cast<size_t>(t.skip);
    std::memmove(t.buf.get(), t.buf.get() + t.skip, kept);
    t.skip = 0;
    return static_cast<ssize_t>(kept);
  }
}

util::Status FileFollower::openCurrent(bool at_end, uint64_t offset) {
  auto t = openTracked(path_, at_end, offset);
  if (!t) return t.error();
  if (options_.metrics) options_.metrics->log_file_missing.set(*t ? 0 : 1);
  if (*t) current_ = std::move(*t);
  return util::Status::ok();
}

void FileFollower::noteFile(Tracked& t) {
  if (!t.identified) {
    auto identity = util::readFileIdentity(t.fd);
    if (identity) {
      t.identity = *identity;
    } else {  // a named pipe has no first bytes to read again
      t.identity = util::FileIdentity{.device = static_cast<uint64_t>(t.dev),
                                      .inode = static_cast<uint64_t>(t.ino)};
    }
    t.identified = true;
  }
  line_file_ = t.identity;
  line_end_ = t.line_start;
}

void FileFollower::close(Tracked& t) {
  bool shared = current_ && current_.get() != &t && current_->wd == t.wd;
  for (const auto& m : moved_) shared = shared || (m.get() != &t && m->wd == t.wd);
  if (t.wd >= 0 && !shared) inotify_rm_watch(inotify_fd_, t.wd);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  t.wd = -1;
}

void FileFollower::retireCurrent() {
  if (options_.metrics) options_.metrics->log_rotations.add();
  current_->quiet_until = monotonicMillis() + options_.moved_quiet.count();
  moved_.push_back(std::move(current_));
}

void FileFollower::appendPartial(Tracked& t, const char* bytes, size_t n) {
  size_t keep = n;
  if (options_.max_line_bytes != 0) {
    const size_t held = t.partial.size();
    keep = std::min(n, held < options_.max_line_bytes ? options_.max_line_bytes - held : 0);
  }
  t.partial.append(bytes, keep);
  t.skipped += n - keep;
}

std::string_view FileFollower::finishLine(Tracked& t, std::string& bytes, size_t tail) {
  info_.offset = t.line_start;
  info_.length = bytes.size() + t.skipped;
  info_.number = ++t.lines;
  info_.cut = t.skipped > 0;
  t.line_start += info_.length + tail;
  t.skipped = 0;
  noteFile(t);
  line_.swap(bytes);
  bytes.clear();
  return line_;
}

FileFollower::Take FileFollower::takeLine(Tracked& t, std::string_view& line) {
  for (;;) {
    if (t.start < t.end) {
      const char* base = t.buf.get();
      const void* nl = std::memchr(base + t.start, '\n', t.end - t.start);
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        const size_t n = at - t.start;
        if (t.partial.empty() && t.skipped == 0 &&
            (options_.max_line_bytes == 0 || n <= options_.max_line_bytes)) {
          line = std::string_view(base + t.start, n);
          info_ = FollowedLine{t.line_start, n, ++t.lines, false};
          t.line_start += n + 1;
          noteFile(t);
        } else {
          appendPartial(t, base + t.start, n);
          line = finishLine(t, t.partial, 1);
        }
        t.start = at + 1;
        return Take::Line;
      }
      appendPartial(t, base + t.start, t.end - t.start);
      t.start = t.end = 0;
    }
    const ssize_t n = readSome(t);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Take::End;  // a FIFO
    if (n < 0) return Take::Failed;
    if (n == 0) return Take::End;
    t.offset += n;
    if (options_.metrics) options_.metrics->log_bytes_read.add(static_cast<uint64_t>(n));
    t.start = 0;
    t.end = static_cast<size_t>(n);
    if (t.quiet_until != 0) t.quiet_until = monotonicMillis() + options_.moved_quiet.count();
  }
}

util::Status FileFollower::checkPath() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return util::makeError(
          "FATAL -- Failed to stat file " + path_ + ": " + util::systemErrorText(err),
          util::ErrorKind::Internal);
    }
    if (current_) retireCurrent();  // removed or moved away; the new file comes later
    if (options_.metrics) options_.metrics->log_file_missing.set(1);
    return util::Status::ok();
  }
  if (!current_) return openCurrent(/*at_end=*/false);
  if (st.st_dev != current_->dev || st.st_ino != current_->ino) {
    retireCurrent();
    return openCurrent(/*at_end=*/false);
  }
  if (!current_->fifo && st.st_size < current_->offset) {  // truncated: read again from the start
    if (lseek(current_->fd, 0, SEEK_SET) < 0) {
      return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
    }
    current_->restart();
    if (options_.metrics) options_.metrics->log_rotations.add();
  }
  return util::Status::ok();
}

util::Result<std::optional<std::string_view>> FileFollower::nextLine() {
  if (failed_) return *failed_;
  using Line = std::optional<std::string_view>;
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return Line();
    std::string_view line;
    // Rotated-away files first, oldest first.
    int64_t wake_at = -1;
    for (size_t i = 0; i < moved_.size();) {
      Tracked& t = *moved_[i];
      const Take took = takeLine(t, line);
      if (took == Take::Line) return Line(line);
      if (took == Take::Failed) {
        return fail(util::makeError("read " + path_ + " (rotated): " + util::systemErrorText(errno),
                                    util::ErrorKind::Io));
      }
      const bool superseded = i + 1 < moved_.size() || t.complete;
      if (superseded || monotonicMillis() >= t.quiet_until) {
        const bool rest = !t.partial.empty() || t.skipped > 0;
        if (rest) line = finishLine(t, t.partial, 0);
        close(t);
        moved_.erase(moved_.begin() + static_cast<ptrdiff_t>(i));
        if (rest) return Line(line);
        continue;
      }
      wake_at = wake_at < 0 ? t.quiet_until : std::min(wake_at, t.quiet_until);
      ++i;
    }
    if (current_) {
      const Take took = takeLine(*current_, line);
      if (took == Take::Line) return Line(line);
      if (took == Take::Failed) {
        return fail(util::makeError("read " + path_ + ": " + util::systemErrorText(errno),
                                    util::ErrorKind::Io));
      }
    }
    // Everything read: wait for a change, a rotated file's quiet time, or stop().
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (resume_.on_idle) {
      const int64_t now = monotonicMillis();
      if (now >= next_idle_call_) {
        resume_.on_idle();
        next_idle_call_ = now + resume_.idle_every.count();
      }
      wake_at = wake_at < 0 ? next_idle_call_ : std::min(wake_at, next_idle_call_);
    }
    int timeout = -1;
    if (wake_at >= 0) timeout = static_cast<int>(std::max<int64_t>(0, wake_at - monotonicMillis()));
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(util::makeError("poll: " + util::systemErrorText(errno), util::ErrorKind::Io));
    }
    if (ready == 0 || !(fds[0].revents & POLLIN)) continue;
    alignas(inotify_event) char events[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, events, sizeof events);
      if (n > 0) continue;  // any event leads to the same check of the path below
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return fail(util::makeError("watch " + path_ + ": " + util::systemErrorText(errno),
                                    util::ErrorKind::Io));
      }
      break;
    }
    if (util::Status s = checkPath(); !s) {
      util::Error e = s.error();
      if (e.kind != util::ErrorKind::Internal) e.message = path_ + ": " + e.message;
      return fail(std::move(e));
    }
  }
}

void FileFollower::stop() {
  stopped_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace doz::logs

#include "logs/followed_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "util/log.h"

namespace doz::logs {
namespace {

constexpr int64_t kSaveEveryNanos = 1'000'000'000;

// Suffixes of rotated files that were compressed: their lines cannot be read back.
constexpr std::array<std::string_view, 8> kCompressedSuffixes = {".gz",  ".bz2",  ".xz", ".zst",
                                                                 ".lz4", ".lzma", ".Z",  ".zip"};

bool compressed(std::string_view name) {
  for (std::string_view suffix : kCompressedSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

struct Opened {
  util::FileIdentity file;
  uint64_t size = 0;
  bool same = false;  // it is the saved file (util::sameFile)
};

// The identity and size of the regular file at `path`, and whether it is `saved`; nullopt
// when it cannot be read.
std::optional<Opened> identify(const std::string& path, const util::FileIdentity* saved) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Opened> opened;
  struct stat st {};
  auto identity = util::readFileIdentity(fd);
  if (identity && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    opened = Opened{*identity, static_cast<uint64_t>(st.st_size),
                    saved != nullptr && util::sameFile(fd, *saved)};
  }
  ::close(fd);
  return opened;
}

struct Rotated {
  std::string path;
  uint64_t size = 0;
};

// The file `wanted` among the files of `dir` whose names start with `base` (other than
// `base` itself). Compressed ones are not opened; their names go to `skipped`.
std::optional<Rotated> findRotated(const std::string& dir, const std::string& base,
                                   const util::FileIdentity& wanted,
                                   std::vector<std::string>& skipped) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<Rotated> found;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == base || !name.starts_with(base)) continue;
    if (compressed(name)) {
      skipped.emplace_back(name);
      continue;
    }
    const std::string candidate = dir + "/" + std::string(name);
    std::optional<Opened> opened = identify(candidate, &wanted);
    if (opened && opened->same) {
      found = Rotated{candidate, opened->size};
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

}  // namespace

FollowedLog::FollowedLog(const pipeline::SourceContext& ctx, const std::string& path)
    : outer_(ctx), path_(path), keeps_position_(!ctx.config.StateFile.empty()) {}

util::Result<std::unique_ptr<FollowedLog>> FollowedLog::open(const pipeline::SourceContext& ctx,
                                                             const std::string& path,
                                                             FollowerOptions options) {
  std::unique_ptr<FollowedLog> log(new FollowedLog(ctx, path));
  ResumeOptions resume;
  std::vector<std::string> notes;
  if (log->keeps_position_) {
    resume = log->resumeOptions(notes);
    resume.on_idle = [raw = log.get()] { raw->savePosition(false); };
  }
  auto follower = FileFollower::open(path, options, std::move(resume));
  if (!follower) return follower.error();
  log->follower_ = std::move(*follower);
  // Told once the follower reads, so that whoever waits for these lines may write at once.
  for (const std::string& note : notes) {
    util::logf("state file %s: %s\n", ctx.config.StateFile.c_str(), note.c_str());
  }
  return log;
}

FollowedLog::~FollowedLog() {
  if (follower_) savePosition(true);
}

ResumeOptions FollowedLog::resumeOptions(std::vector<std::string>& notes) {
  ResumeOptions options;
  const char* path = path_.c_str();
  util::Result<Position> saved = readPositionFile(outer_.config.StateFile);
  const util::FileIdentity* saved_file = saved ? &saved->file : nullptr;
  const std::optional<Opened> at_path = identify(path_, saved_file);
  auto fromEnd = [&](const std::string& why) {
    notes.push_back(why + "; following " + path_ + " from its end");
    if (at_path) saveable_ = Spot{at_path->file, at_path->size};
    return options;
  };
  if (!saved) {
    if (saved.kind() == util::ErrorKind::NotFound) return fromEnd("no saved position");
    return fromEnd("cannot use it (" + saved.message() + ")");
  }
  if (saved->path != path_) return fromEnd("the saved position is one of " + saved->path);
  const auto offset = static_cast<unsigned long long>(saved->offset);

  if (at_path && at_path->file.device == saved->file.device &&
      at_path->file.inode == saved->file.inode) {
    if (at_path->same && at_path->size >= saved->offset) {
      notes.push_back(format("resuming %s at offset %llu", path, offset));
      options.start_offset = saved->offset;
      saveable_ = saved_ = Spot{saved->file, saved->offset};
    } else {
      notes.push_back(
          format("%s is shorter than the saved offset %llu or was written anew "
                 "(truncated while not followed); reading it from its start",
                 path, offset));
      options.start_offset = 0;
      saveable_ = Spot{at_path->file, 0};
    }
    return options;
  }

  // The path holds another file, or none yet: the saved one was rotated away.
  options.start_offset = 0;
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::vector<std::string> skipped;
  std::optional<Rotated> rotated = findRotated(dir, base, saved->file, skipped);
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) names += (names.empty() ? "" : ", ") + name;
    notes.push_back("skipped compressed files, which cannot be read: " + names);
  }
  if (rotated) {
    uint64_t from = saved->offset;
    if (rotated->size < from) {
      notes.push_back(format("%s is shorter than the saved offset %llu; reading it from its start",
                             rotated->path.c_str(), offset));
      from = 0;
    }
    notes.push_back(
        format("%s was rotated to %s; reading the rest of it from offset %llu, then "
               "%s from its start",
               path, rotated->path.c_str(), static_cast<unsigned long long>(from), path));
    options.read_first = rotated->path;
    options.read_first_offset = from;
    saveable_ = Spot{saved->file, from};
  } else {
    notes.push_back(
        format("the file of the saved position is no longer beside %s; reading %s "
               "from its start",
               path, path));
    if (at_path) saveable_ = Spot{at_path->file, 0};
  }
  return options;
}

util::Result<std::optional<std::string_view>> FollowedLog::nextLine() {
  if (line_open_) {
    noteLine();
    line_open_ = false;
  }
  savePosition(false);
  if (!outer_.outlet.waitToRead()) return std::optional<std::string_view>();
  auto next = follower_->nextLine();
  if (next && next->has_value()) line_open_ = true;
  return next;
}

void FollowedLog::noteLine() {
  if (!keeps_position_) return;
  Spot spot{follower_->lineFile(), follower_->lineEnd()};
  if (!waiting_.empty() && waiting_.back().sequence == last_sequence_ &&
      waiting_.back().spot.file == spot.file) {
    waiting_.back().spot.offset = spot.offset;
  } else {
    waiting_.push_back(Waiting{last_sequence_, spot});
  }
}

void FollowedLog::savePosition(bool now) {
  if (!keeps_position_) return;
  const int64_t at = outer_.clock.monotonicNanos();
  if (!now && at < next_save_nanos_) return;
  next_save_nanos_ = at + kSaveEveryNanos;
  const uint64_t settled = outer_.outlet.settledThrough();
  while (!waiting_.empty() && waiting_.front().sequence <= settled) {
    saveable_ = waiting_.front().spot;
    waiting_.pop_front();
  }
  if (!saveable_ || saveable_ == saved_) return;
  const Position position{.path = path_, .file = saveable_->file, .offset = saveable_->offset};
  if (util::Status s = writePositionFile(outer_.config.StateFile, position); !s) {
    if (s.message() != last_error_) {
      util::logf("state file %s: %s\n", outer_.config.StateFile.c_str(), s.message().c_str());
      last_error_ = s.message();
    }
    return;
  }
  last_error_.clear();
  saved_ = saveable_;
}

void FollowedLog::deliver(record::Request&& request) {
  const pipeline::Offered offered = outer_.outlet.deliver(
      std::move(request), pipeline::SourcePlace{&follower_->lineFile(), lineInfo().offset});
  last_sequence_ = offered.sequence;
}

}  // namespace doz::logs

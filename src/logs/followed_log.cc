#include "logs/followed_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "logs/gzip_reader.h"
#include "logs/rotated_files.h"
#include "util/log.h"

namespace doz::logs {
namespace {

constexpr int64_t kSaveEveryNanos = 1'000'000'000;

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

bool sameInode(const util::FileIdentity& a, const util::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

// How a rotated file stands to the saved one.
enum class Match { None, Copy, Same };

// A file saved while still empty has no first bytes to know a copy by.
Match matchSaved(const RotatedFile& f, const util::FileIdentity& saved) {
  if (!f.readable || !sameFingerprint(f.first, saved)) return Match::None;
  if (!f.gzip && sameInode(f.file, saved)) return Match::Same;
  return saved.fingerprint_bytes > 0 ? Match::Copy : Match::None;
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
    auto lock = lockPositionFile(ctx.config.StateFile);
    if (!lock) return lock.error();
    log->lock_fd_ = *lock;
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
  if (lock_fd_ >= 0) ::close(lock_fd_);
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

  const bool same_inode = at_path && sameInode(at_path->file, saved->file);
  if (same_inode && at_path->same && at_path->size >= saved->offset) {
    notes.push_back(format("resuming %s at offset %llu", path, offset));
    options.start_offset = saved->offset;
    saveable_ = saved_ = Spot{saved->file, saved->offset};
    return options;
  }

  // Rotated away (the path holds another file, or none yet), or truncated: the saved file,
  // or a copy of it, is looked for among the files beside the path; the files rotated after
  // it follow it, oldest first, and the file at the path comes last.
  options.start_offset = 0;
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::vector<RotatedFile> chain;
  for (RotatedFile& f : listRotatedFiles(dir, base)) {
    // A second name of the file at the path is not a rotated file.
    if (at_path && !f.gzip && sameInode(f.file, at_path->file)) continue;
    if (f.rotation_like || matchSaved(f, saved->file) != Match::None) chain.push_back(std::move(f));
  }
  sortOldestFirst(chain);
  std::optional<size_t> found;
  for (size_t i = 0; i < chain.size(); ++i) {
    const Match match = matchSaved(chain[i], saved->file);
    if (match == Match::Same) {
      found = i;
      break;
    }
    // Of several copies the newest; a copy shorter than the offset is not the one.
    if (match == Match::Copy && (chain[i].gzip || chain[i].size >= saved->offset)) found = i;
  }
  auto unreadable = [&](size_t from) {
    std::string names;
    for (size_t i = from; i < chain.size(); ++i) {
      if (chain[i].readable) continue;
      names += format("%s%s (%llu bytes)", names.empty() ? "" : ", ", chain[i].name.c_str(),
                      static_cast<unsigned long long>(chain[i].size));
    }
    if (!names.empty()) notes.push_back("cannot read the lines of " + names + "; skipped");
  };

  if (!found) {
    outer_.metrics.log_rotations.add();
    if (same_inode) {
      notes.push_back(
          format("%s is shorter than the saved offset %llu or was written anew "
                 "(truncated while not followed); reading it from its start",
                 path, offset));
    } else {
      notes.push_back(
          format("the file of the saved position is no longer beside %s; reading %s "
                 "from its start",
                 path, path));
    }
    unreadable(0);
    if (at_path) saveable_ = Spot{at_path->file, 0};
    return options;
  }

  const RotatedFile& first = chain[*found];
  const bool copy = matchSaved(first, saved->file) == Match::Copy;
  uint64_t from = saved->offset;
  if (!first.gzip && first.size < from) {
    notes.push_back(format("%s is shorter than the saved offset %llu; reading it from its start",
                           first.path.c_str(), offset));
    from = 0;
  }
  const auto from_text = static_cast<unsigned long long>(from);
  if (!copy) {
    notes.push_back(format("%s was rotated to %s; reading the rest of it from offset %llu", path,
                           first.path.c_str(), from_text));
  } else if (first.gzip) {
    notes.push_back(
        format("%s was rotated and compressed to %s; reading the rest of it from "
               "offset %llu",
               path, first.path.c_str(), from_text));
  } else {
    notes.push_back(
        format("%s was copied to %s and truncated; reading the rest of the copy "
               "from offset %llu (lines written between the copy and the "
               "truncation are lost)",
               path, first.path.c_str(), from_text));
  }
  ReadFirst rest{.path = first.path, .offset = from, .gzip = first.gzip, .named_as = {}};
  if (copy) rest.named_as = saved->file;
  options.read_first.push_back(std::move(rest));
  std::string newer;
  for (size_t i = *found + 1; i < chain.size(); ++i) {
    if (!chain[i].readable) continue;
    ReadFirst whole{.path = chain[i].path, .offset = 0, .gzip = chain[i].gzip, .named_as = {}};
    if (chain[i].gzip) whole.named_as = chain[i].file;
    options.read_first.push_back(std::move(whole));
    newer += (newer.empty() ? "" : ", ") + chain[i].name;
  }
  if (!newer.empty()) notes.push_back("then the files rotated after it, whole: " + newer);
  unreadable(*found + 1);
  notes.push_back(format("then %s from its start", path));
  outer_.metrics.log_rotations.add(chain.size() - *found);
  saveable_ = Spot{saved->file, from};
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

// Follows a growing file the way `tail -F` does, on inotify (no polling), delivering every
// complete line appended after the start.
//
// Behaviour:
//   - Reading starts at the end of the file as it is when open() is called (or where the
//     options say). A file that is missing then is waited for, and read from its first
//     byte once it is created.
//   - A line is the bytes up to, not including, an LF; a CR before the LF stays part of the
//     line. Bytes not yet followed by an LF are held back until it arrives. With a bound
//     (FollowerOptions::max_line_bytes), only the first bytes of a longer line are kept: the
//     rest is read and skipped up to its LF, and the line is delivered cut, marked as such
//     (lineInfo()). Without a bound, lines of any length arrive whole.
//   - The path must name a regular file or a named pipe (FIFO). A FIFO has no end to start
//     at and cannot be truncated; what writers send through it is read as it comes.
//   - Truncation (the file became shorter than what was read, as with copy-and-truncate):
//     the file is read again from its first byte; a held-back partial line is dropped.
//   - Rotation (the path is removed, moved away, or names another file): the new file at
//     the path is read from its first byte (once it exists). The old file is not dropped:
//     it is still read through its open descriptor, so lines a writer adds to it before
//     reopening are delivered, and it is closed once it has been quiet (no new bytes) for
//     `moved_quiet`; a partial line left at its end is then delivered as it stands. At most
//     one old file is kept: when another rotation comes, the older one is closed as soon as
//     it has been read to its end. Lines of an old file go out before those of the new one.
//
// Threads: no thread of its own. nextLine() reads and waits on the caller's thread, so a
// line is read only when the caller asks for it: one line is handed over at a time and a
// slow consumer slows the reading down; nothing is dropped. stop() may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/metrics.h"
#include "util/file_identity.h"
#include "util/result.h"

namespace doz::logs {

struct FollowerOptions {
  // How long a rotated-away file is kept open after its last new bytes.
  std::chrono::milliseconds moved_quiet = std::chrono::seconds(5);
  // The most bytes of one line that are kept; 0: no bound.
  size_t max_line_bytes = 0;
  // Where bytes read, rotations (moved away, removed, replaced, truncated) and the missing
  // file are counted; may be null. Must outlive the follower.
  pipeline::Metrics* metrics = nullptr;
};

// Where the last delivered line stood in its file.
struct FollowedLine {
  uint64_t offset = 0;  // byte offset of its first byte in the file it was read from
  uint64_t length = 0;  // its whole length without the LF, skipped bytes included
  uint64_t number = 0;  // 1-based count of the lines read from that file since following
                        // began (a file followed from its end counts from there)
  bool cut = false;     // longer than max_line_bytes: only the first max_line_bytes arrived

  bool operator==(const FollowedLine&) const = default;
};

// The log text for a line that arrived cut at `bound` bytes, e.g.
//   /var/log/a.log: line at byte offset 5120 (line 3 since following began) is 104857600
//   bytes long, more than -max-line-bytes allows (16777216): dropped
std::string cutLineMessage(const std::string& path, const FollowedLine& line, size_t bound);

// A file to read before the file at the path.
struct ReadFirst {
  std::string path;
  uint64_t offset = 0;  // where reading starts; of the decompressed bytes for gzip
  bool gzip = false;    // decompressed (GzipReader); unreadable bytes end it, logged
  // The identity its lines are known by (lineFile()); unset: its own. A copy of a file
  // read before (compressed, or copied before a truncation) keeps the original's, so its
  // lines get the names they had.
  std::optional<util::FileIdentity> named_as;
};

// For a follower that goes on where an earlier run stopped.
struct ResumeOptions {
  // Where reading of the file at the path starts: its end when unset, else this offset
  // (0: its first byte). A file created later is always read from its first byte.
  std::optional<uint64_t> start_offset;
  // Files rotated away from the path while nobody followed it, oldest first: each is read
  // from its `offset` to its end before the next, and all before the file at the path. The
  // last one is then handled like any rotated-away file; the others, and gzip files, are
  // closed once read to their end.
  std::vector<ReadFirst> read_first;
  // Called on the caller's thread about every `idle_every` while nextLine() waits for data
  // (to save the position while the log is quiet).
  std::function<void()> on_idle;
  std::chrono::milliseconds idle_every = std::chrono::seconds(1);
};

class FileFollower {
 public:
  // Starts following `path`. Errors:
  //   kind Internal  "FATAL -- failed to create Watcher" (inotify cannot be set up);
  //   kind Io        the system's error text, when the file exists but cannot be opened or
  //                  positioned, or its directory cannot be watched;
  //   kind Invalid   "not a regular file or a named pipe" (a directory, a device...).
  static util::Result<std::unique_ptr<FileFollower>> open(const std::string& path,
                                                          FollowerOptions options = {},
                                                          ResumeOptions resume = {});
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Waits for the next complete line and returns it without its LF. The view stays valid
  // until the next call.
  //   value nullopt   stop() was called (the line stream has ended);
  //   kind Internal   "FATAL -- Failed to stat file <path>: <error text>": the path's status
  //                   cannot be read after a change notice for a reason other than absence;
  //   kind Io         reading, positioning, reopening or watching failed (the message says
  //                   which, with the path and the system's error text).
  // After an error the follower is finished; call only from one thread.
  util::Result<std::optional<std::string_view>> nextLine();

  // Where the line that nextLine() returned last stood; valid after a line was returned.
  const FollowedLine& lineInfo() const { return info_; }
  // The file that line came from, and the offset just past it (its LF included).
  const util::FileIdentity& lineFile() const { return line_file_; }
  uint64_t lineEnd() const { return line_end_; }

  // Ends the line stream: a waiting or later nextLine() returns nullopt. Thread-safe,
  // async-signal-safe.
  void stop();

 private:
  struct Tracked;
  FileFollower(std::string path, FollowerOptions options, ResumeOptions resume, int inotify_fd,
               int stop_fd);

  std::string path_;
  std::string dir_;
  std::string base_;
  FollowerOptions options_;
  ResumeOptions resume_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd written by stop()
  int dir_wd_ = -1;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<Tracked> current_;             // the file at the path, or closed
  std::vector<std::unique_ptr<Tracked>> moved_;  // rotated-away files, oldest first
  std::string line_;                             // the last delivered line when copied
  FollowedLine info_;                            // where the last delivered line stood
  std::optional<util::Error> failed_;            // set once following has failed
  util::FileIdentity line_file_;                 // of the line last delivered
  uint64_t line_end_ = 0;
  int64_t next_idle_call_ = 0;  // monotonic milliseconds

  enum class Take { Line, End, Failed };
  Take takeLine(Tracked& t, std::string_view& line);
  void appendPartial(Tracked& t, const char* bytes, size_t n);
  std::string_view finishLine(Tracked& t, std::string& bytes, size_t tail);
  util::Status checkPath();
  util::Status openCurrent(bool at_end, uint64_t offset = 0);
  util::Result<std::unique_ptr<Tracked>> openGzip(const std::string& path, uint64_t offset);
  ssize_t readSome(Tracked& t);
  util::Result<std::unique_ptr<Tracked>> openTracked(const std::string& path, bool at_end,
                                                     uint64_t offset);
  void noteFile(Tracked& t);
  void retireCurrent();
  void close(Tracked& t);
  util::Error fail(util::Error e);
};

}  // namespace doz::logs

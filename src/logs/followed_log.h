// A followed log as the follow sources read it: the FileFollower, plus what acknowledged
// delivery and a kept position add to it.
//
//   - Before each line it waits for room in the sink (Outlet::waitToRead), so reading pauses
//     while the sink cannot take more, for instance while the stream's window is full or
//     its connection is away.
//   - Records handed over through deliver() come from their line's file and offset
//     (SourcePlace), by which a sink that keeps names names them.
//   - With StateFile set, reading resumes where the saved position says (see open()); while
//     following, the position just past the last line whose record, and the record of
//     every earlier line, is settled in the sink is saved at most once a second (also while
//     the log is quiet), and once more when the object is destroyed (the source's return).
//     A line that became no record counts as settled once the records before it are.
//
// Threads: one caller thread; stop() from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/file_follower.h"
#include "logs/position_file.h"
#include "pipeline/source_context.h"
#include "util/file_identity.h"
#include "util/result.h"

namespace doz::logs {

// The bound of a followed line from MaxLineBytes; none (0) when the setting is not positive.
inline size_t maxFollowedLineBytes(const settings::Config& config) {
  return config.MaxLineBytes > 0 ? static_cast<size_t>(config.MaxLineBytes) : 0;
}

class FollowedLog {
 public:
  // Starts following `path`. Without StateFile: from the end of the file. With it, the
  // state file is locked for the object's life (lockPositionFile), then reading starts
  // where the saved position says (each decision is logged with the state file's path):
  //   - the file at the path is the saved one, as long as the offset: from the offset;
  //   - otherwise it was rotated or truncated while nobody followed it. The saved file is
  //     looked for among the files in the same directory whose names start with the
  //     followed name (RotatedFile): by device, inode and fingerprint, else a copy of it by
  //     fingerprint alone (compressed with gzip, or copied before a truncation). If found,
  //     the rest of it is read from the offset, then every rotated file newer than it,
  //     oldest first (sortOldestFirst), whole; files whose lines cannot be read (other
  //     compressions, damaged) are logged with their sizes. Then the file at the path
  //     from its first byte. Each rotation or truncation found counts in log_rotations;
  //   - no usable position (no state file, unreadable, corrupt, or saved for another path):
  //     from the end of the file, as without StateFile.
  // `options` go to the FileFollower. Errors: those of lockPositionFile and
  // FileFollower::open, unchanged.
  static util::Result<std::unique_ptr<FollowedLog>> open(const pipeline::SourceContext& ctx,
                                                         const std::string& path,
                                                         FollowerOptions options = {});
  // Saves the position a last time (with StateFile).
  ~FollowedLog();
  FollowedLog(const FollowedLog&) = delete;
  FollowedLog& operator=(const FollowedLog&) = delete;

  // Hands the record of the line last returned over, and remembers its sequence for the
  // position. At most one record per line.
  void deliver(record::Request&& request);

  // Waits for room in the sink, then for the next line (FileFollower::nextLine). nullopt
  // once stopped.
  util::Result<std::optional<std::string_view>> nextLine();

  // Where the line last returned stood (FileFollower::lineInfo).
  const FollowedLine& lineInfo() const { return follower_->lineInfo(); }

  void stop() { follower_->stop(); }

 private:
  // Where reading stands in one file.
  struct Spot {
    util::FileIdentity file;
    uint64_t offset = 0;
    bool operator==(const Spot&) const = default;
  };
  // A spot that may be saved once the record `sequence` (and every earlier one) is settled;
  // 0: at once.
  struct Waiting {
    uint64_t sequence;
    Spot spot;
  };

  FollowedLog(const pipeline::SourceContext& ctx, const std::string& path);
  // Decides where to start from the saved position; what it decided goes to `notes`.
  ResumeOptions resumeOptions(std::vector<std::string>& notes);
  void noteLine();
  void savePosition(bool now);

  const pipeline::SourceContext& outer_;
  const std::string path_;
  const bool keeps_position_;
  std::unique_ptr<FileFollower> follower_;

  bool line_open_ = false;      // a line was returned and not noted yet
  uint64_t last_sequence_ = 0;  // of the last record handed over
  std::deque<Waiting> waiting_;
  std::optional<Spot> saveable_;
  std::optional<Spot> saved_;
  int64_t next_save_nanos_ = 0;  // monotonic
  std::string last_error_;       // of saving, logged once per run of the same error
  int lock_fd_ = -1;             // holds the state file's lock (lockPositionFile)
};

}  // namespace doz::logs

// A second thread for the way out: a source that reads and parses on one thread hands its
// finished records to this stage, whose own thread offers each one through the outlet and
// counts them (once per batch), so that reading the next lines overlaps with sending the
// records before them.
//
// next() gives an empty record to fill, commit() hands it over, in batches that go round
// between the source and the stage. A full batch travels at once; a partial one when the
// source calls flush() or ends. Records reach the sink in the order of their commits.
//
// When the sink sends nothing but a record's encoding (Sink::takesEncoding), the source
// fills one record of its own again and again, and commit() appends its encoding to the
// batch: only those bytes cross to the stage's thread, and the record stays in the source
// thread's cache. Otherwise records are filled in place in the batch's slots, which are
// reused, so the texts of a record keep their storage for the next one (a sink that keeps a
// record takes it, as every hand-over is by std::move).
//
// The stage thread waits for room in the sink (through the outlet) before each offer, so a
// sink that makes sources pause holds the stage, whose full queue then holds the source.
// Committed records are handed over: after the source's stop is requested they still go
// out, within the outlet's bound after a stop (Outlet::kAfterStopNanos).
//
// Threads: the source's thread alone calls next(), commit() and flush(); the owned stage
// thread touches the batches it has taken and calls the outlet, which is thread-safe.
// Memory: at most kQueuedBatches + 2 batches of kBatchRecords records (or their encodings).
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "pipeline/outlet.h"
#include "record/request.h"
#include "util/bounded_queue.h"

namespace doz::pipeline {

class DeliveryStage {
 public:
  static constexpr size_t kBatchRecords = 256;
  static constexpr size_t kQueuedBatches = 8;

  // `outlet` must outlive the stage.
  explicit DeliveryStage(Outlet& outlet);
  // Hands over what was committed, waits until every record has been offered to the sink,
  // and joins the stage thread.
  ~DeliveryStage();
  DeliveryStage(const DeliveryStage&) = delete;
  DeliveryStage& operator=(const DeliveryStage&) = delete;

  // An empty record to fill; the same one until it is committed.
  record::Request& next();
  // Hands the record filled since next() over, from `place` in the input (its file must
  // outlive the stage). Waits only while kQueuedBatches full batches are waiting for the
  // stage.
  void commit(SourcePlace place = {});
  // Hands over the records committed so far without waiting for a full batch.
  void flush();

 private:
  struct Batch {
    std::vector<record::Request> records;  // the first `count` are committed (records mode)
    std::vector<uint8_t> bytes;            // the encodings, one after another (encoding mode)
    std::vector<size_t> ends;              // where encoding i ends in `bytes`
    std::vector<SourcePlace> places;       // record i's place in the input
    size_t count = 0;
  };
  Batch emptyBatch() const;
  void encodeCommitted();
  void run();

  Outlet& outlet_;
  util::BoundedQueue<Batch> full_{kQueuedBatches};
  util::BoundedQueue<Batch> free_{kQueuedBatches + 2};
  const bool encoded_;   // the sink takes encodings
  const bool named_;     // the sink keeps names
  Batch filling_;        // the source thread's
  record::Request own_;  // the source thread's: the record filled in encoding mode
  bool fresh_ = false;   // the source thread's: the record to fill was emptied by next()
  // Declared last: it starts after, and is joined before, everything it uses.
  std::jthread thread_;
};

}  // namespace doz::pipeline

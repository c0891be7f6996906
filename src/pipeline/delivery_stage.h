// A second thread for the way out: a source that reads and parses on one thread hands its
// finished records to this stage, whose own thread counts each one and offers it to the sink
// (ctx.deliver), so that reading the next lines overlaps with encoding and sending the
// records before them.
//
// Records are filled in place, in slots of batches that go round between the source and the
// stage: next() gives an empty record to fill, commit() hands it over. A full batch travels
// at once; a partial one when the source calls flush() or ends. Records reach the sink in
// the order of their commits. The slots are reused, so the texts of a record that the sink
// only encodes keep their storage for the next one (a sink that keeps a record takes it, as
// every hand-over is by std::move).
//
// The stage thread waits for room in the sink (Sink::waitForRoom) before each offer, so a
// sink that makes sources pause holds the stage, whose full queue then holds the source.
// Once the source's stop is requested, records still waiting are not offered: like lines
// not yet read, they were never handed over.
//
// Threads: the source's thread alone calls next(), commit() and flush(); the owned stage
// thread touches the batches it has taken and calls ctx.deliver, which is thread-safe.
// Memory: at most kQueuedBatches + 2 batches of kBatchRecords records.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/source_context.h"
#include "record/request.h"
#include "util/bounded_queue.h"

namespace doz::pipeline {

class DeliveryStage {
 public:
  static constexpr size_t kBatchRecords = 64;
  static constexpr size_t kQueuedBatches = 8;

  // `ctx` must outlive the stage.
  explicit DeliveryStage(const SourceContext& ctx);
  // Hands over what was committed, waits until every record has been offered to the sink,
  // and joins the stage thread.
  ~DeliveryStage();
  DeliveryStage(const DeliveryStage&) = delete;
  DeliveryStage& operator=(const DeliveryStage&) = delete;

  // An empty record to fill; the same one until it is committed.
  record::Request& next();
  // Hands the record filled since next() over to the sink, named by `origin` (copied; only
  // kept when the sink wants origins). Waits only while kQueuedBatches full batches are
  // waiting for the stage.
  void commit(RecordOrigin origin = {});
  // Hands over the records committed so far without waiting for a full batch.
  void flush();

 private:
  struct Batch {
    std::vector<record::Request> records;  // the first `count` are committed
    std::vector<std::string> origins;      // records[i]'s origin, when the sink wants them
    size_t count = 0;
  };
  void run();

  const SourceContext& ctx_;
  util::BoundedQueue<Batch> full_{kQueuedBatches};
  util::BoundedQueue<Batch> free_{kQueuedBatches + 2};
  const bool named_;    // the sink wants origins
  Batch filling_;       // the source thread's
  bool fresh_ = false;  // the source thread's: records[count] was emptied by next()
  // Declared last: it starts after, and is joined before, everything it uses.
  std::jthread thread_;
};

}  // namespace doz::pipeline

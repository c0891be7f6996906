#include "capture/flow_table.h"

#include <algorithm>
#include <utility>

#include "capture/frame_decoder.h"

namespace doz::capture {
namespace {

// Gaps and idle flows are looked for at most this often, in capture time.
constexpr int64_t kExpiryPeriodNanos = 1'000'000'000;
// A flow's offsets start here, so that bytes from before its first one still have one.
constexpr uint64_t kFirstOffset = uint64_t{1} << 40;

using pipeline::FrameOutcome;

size_t index(pipeline::HeadDrop reason) { return static_cast<size_t>(reason); }

}  // namespace

FlowTable::FlowTable(const FlowLimits& limits, FlowHeads& heads, Protocol protocol)
    : limits_(limits), heads_(heads), ajp13_(protocol == Protocol::Ajp13) {}

size_t FlowTable::headBytes(const Flow& flow) {
  return std::visit([](const auto& stream) { return stream.headBytes(); }, flow.stream);
}

bool FlowTable::inHead(const Flow& flow) {
  return std::visit([](const auto& stream) { return stream.inHead(); }, flow.stream);
}

bool FlowTable::inBody(const Flow& flow) {
  return std::visit([](const auto& stream) { return stream.inBody(); }, flow.stream);
}

FlowTable::~FlowTable() = default;

void FlowTable::add(const CapturedSegment& segment, std::span<const uint8_t> payload) {
  now_ = std::max(now_, segment.created_at);
  const FlowKey key = FlowKey::of(segment);
  const uint8_t flags = segment.tcp_flags;
  const bool has_data = !payload.empty() || segment.payload_missing != 0;
  // A segment with data counts where its data goes; the rest now.
  if (!has_data) count(FrameOutcome::NoData);
  if ((flags & tcp_flag::kRst) != 0) {
    if (has_data) count(FrameOutcome::NotRequest);
    // Either side's reset ends both directions.
    for (const FlowKey& k : {key, key.reversed()}) {
      if (auto it = flows_.find(k); it != flows_.end()) close(it->second);
    }
    return;
  }
  if (has_data) ++counts_.segments;
  auto it = flows_.find(key);
  Flow* flow = it == flows_.end() ? nullptr : &it->second;
  if ((flags & tcp_flag::kSyn) != 0) {
    if (has_data) count(FrameOutcome::NotRequest);  // data on a SYN is not read
    if (flow != nullptr && flow->synced && flow->next_seq == segment.seq + 1 &&
        flow->next_offset == kFirstOffset) {
      touch(*flow);  // the same SYN again
      return;
    }
    if (flow != nullptr) forget(*flow, pipeline::HeadDrop::Unfinished);  // new, on the same ports
    flow = &create(key, true);
    flow->next_seq = segment.seq + 1;
    flow->synced = true;
    return;
  }
  if (flow == nullptr) {
    if (!has_data) return;
    const uint64_t length = payload.size() + segment.payload_missing;
    const std::optional<uint32_t> end = endOf(key);
    if (end && static_cast<int32_t>(segment.seq - *end) + static_cast<int64_t>(length) <= 0) {
      counts_.duplicate_bytes += length;  // re-sent from before the end
      count(FrameOutcome::Duplicate);
      return;
    }
    flow = &create(key, false);
    if (end) {
      // Bytes past where the connection ended: a new one whose start was not seen. What it
      // repeats from before the end was read already.
      ended_.erase(key);
      flow->next_seq = *end;
      flow->synced = true;
    }
  }
  touch(*flow);
  if (!flow->synced) {
    flow->next_seq = segment.seq;
    flow->synced = true;
  }
  if ((flags & tcp_flag::kFin) != 0 && !flow->fin_seen) {
    flow->fin_seen = true;
    flow->fin_seq = segment.seq + static_cast<uint32_t>(payload.size()) + segment.payload_missing;
  }
  if (has_data) {
    data(*flow, segment.seq, payload, segment.payload_missing, segment.created_at,
         segment.frame_number);
  }
  if (flow->fin_seen && flow->waiting.empty() && flow->next_seq == flow->fin_seq) {
    close(*flow);
    return;
  }
  if (!flow->waiting.empty() && now_ - flow->gap_since >= limits_.gap_wait_nanos) {
    giveUpGap(*flow);
  }
  keepWithinBounds(*flow);
}

void FlowTable::data(Flow& flow, uint32_t seq, std::span<const uint8_t> bytes, uint32_t missing,
                     int64_t time, uint64_t frame) {
  const int32_t delta = static_cast<int32_t>(seq - flow.next_seq);
  const uint64_t length = bytes.size() + missing;
  if (delta <= 0) {
    const uint64_t seen = static_cast<uint64_t>(-static_cast<int64_t>(delta));
    if (seen >= length) {
      counts_.duplicate_bytes += length;
      count(FrameOutcome::Duplicate);
      return;
    }
    counts_.duplicate_bytes += seen;
    if (seen < bytes.size()) {
      read(flow, bytes.subspan(static_cast<size_t>(seen)), missing, time, frame, seen == 0);
    } else {
      read(flow, {}, static_cast<uint32_t>(length - seen), time, frame, false);
    }
    drain(flow);
    return;
  }
  // Ahead of a missing byte: it waits.
  const uint64_t offset = flow.next_offset + static_cast<uint64_t>(delta);
  auto [it, fresh] = flow.waiting.try_emplace(offset);
  if (!fresh) {
    // One of the two segments at this place is a duplicate of the other.
    count(FrameOutcome::Duplicate);
    if (it->second.end() >= length) {
      counts_.duplicate_bytes += length;
      return;
    }
    counts_.duplicate_bytes += it->second.end();
    flow.waiting_bytes -= it->second.bytes.size();
    pending_bytes_ -= it->second.bytes.size();
  } else if (flow.waiting.size() == 1) {
    flow.gap_since = time;
    ++flows_waiting_;
  }
  Waiting& waiting = it->second;
  waiting.bytes.assign(bytes.begin(), bytes.end());
  waiting.missing = missing;
  waiting.time = time;
  waiting.frame = frame;
  flow.waiting_bytes += bytes.size();
  pending_bytes_ += bytes.size();
}

void FlowTable::read(Flow& flow, std::span<const uint8_t> bytes, uint32_t missing, int64_t time,
                     uint64_t frame, bool run_start) {
  if (!bytes.empty()) {
    const size_t head_before = headBytes(flow);
    outcome_ = inBody(flow) ? FrameOutcome::Request : FrameOutcome::NotRequest;
    current_ = &flow;
    std::visit(
        [&](auto& stream) { stream.feed(bytes, flow.next_seq, time, frame, run_start, *this); },
        flow.stream);
    current_ = nullptr;
    flow.next_seq += static_cast<uint32_t>(bytes.size());
    flow.next_offset += bytes.size();
    head_bytes_ = head_bytes_ - head_before + headBytes(flow);
    if (!inHead(flow)) {
      settle(flow, outcome_);  // none wait: every way a head ends counts them
      count(outcome_);
    } else if (outcome_ == FrameOutcome::Request) {
      count(outcome_);
    } else {
      ++flow.head_frames;  // counted as the head it carries ends
    }
  } else {
    count(FrameOutcome::Gap);  // its bytes were read before; the rest of it is missing
  }
  if (missing != 0) {
    ++counts_.gaps;
    counts_.gap_bytes += missing;
    streamGap(flow, missing);
    flow.next_seq += missing;
    flow.next_offset += missing;
  }
}

void FlowTable::streamGap(Flow& flow, uint64_t length) {
  const size_t head_before = headBytes(flow);
  const bool had_head = inHead(flow);
  std::visit([length](auto& stream) { stream.gap(length); }, flow.stream);
  head_bytes_ = head_bytes_ - head_before + headBytes(flow);
  if (had_head && !inHead(flow)) settle(flow, FrameOutcome::Gap);
}

void FlowTable::drain(Flow& flow) {
  bool moved = false;
  while (!flow.waiting.empty()) {
    auto it = flow.waiting.begin();
    const uint64_t offset = it->first;
    if (offset > flow.next_offset) break;
    Waiting waiting = std::move(it->second);
    flow.waiting.erase(it);
    flow.waiting_bytes -= waiting.bytes.size();
    pending_bytes_ -= waiting.bytes.size();
    moved = true;
    const uint64_t seen = flow.next_offset - offset;
    if (seen >= waiting.end()) {
      counts_.duplicate_bytes += waiting.end();
      count(FrameOutcome::Duplicate);
      continue;
    }
    counts_.duplicate_bytes += seen;
    const std::span<const uint8_t> bytes(waiting.bytes);
    if (seen < bytes.size()) {
      read(flow, bytes.subspan(static_cast<size_t>(seen)), waiting.missing, waiting.time,
           waiting.frame, seen == 0);
    } else {
      read(flow, {}, static_cast<uint32_t>(waiting.end() - seen), waiting.time, waiting.frame,
           false);
    }
  }
  if (!moved) return;
  if (flow.waiting.empty()) {
    --flows_waiting_;
  } else {
    flow.gap_since = now_;  // a new missing range
  }
}

void FlowTable::giveUpGap(Flow& flow) {
  if (flow.waiting.empty()) return;
  const uint64_t offset = flow.waiting.begin()->first;
  if (offset > flow.next_offset) {
    const uint64_t length = offset - flow.next_offset;
    ++counts_.gaps;
    counts_.gap_bytes += length;
    streamGap(flow, length);
    flow.next_seq += static_cast<uint32_t>(length);
    flow.next_offset = offset;
  }
  drain(flow);
}

void FlowTable::dropWaiting(Flow& flow, FrameOutcome outcome) {
  if (flow.waiting.empty()) return;
  count(outcome, flow.waiting.size());
  pending_bytes_ -= flow.waiting_bytes;
  flow.waiting_bytes = 0;
  flow.waiting.clear();
  --flows_waiting_;
}

void FlowTable::keepWithinBounds(Flow& flow) {
  // This flow's waiting bytes first, then those of all flows, oldest first.
  while (flow.waiting_bytes > limits_.max_flow_pending) giveUpGap(flow);
  for (Flow* f = oldest_; f != nullptr && pending_bytes_ > limits_.max_pending; f = f->newer) {
    while (!f->waiting.empty() && pending_bytes_ > limits_.max_pending) giveUpGap(*f);
  }
  for (Flow* f = oldest_; f != nullptr && head_bytes_ > limits_.max_head_bytes; f = f->newer) {
    if (inHead(*f)) dropHead(*f, pipeline::HeadDrop::FlowTableFull);
  }
}

void FlowTable::dropHead(Flow& flow, pipeline::HeadDrop reason) {
  if (!inHead(flow)) return;
  ++counts_.heads_dropped[index(reason)];
  head_bytes_ -= headBytes(flow);
  std::visit([](auto& stream) { stream.dropHead(); }, flow.stream);
  head_bytes_ += headBytes(flow);
  settle(flow, pipeline::frameOutcomeOf(reason));
}

HeadRead FlowTable::readHead(std::span<const uint8_t> bytes, uint32_t seq, int64_t time,
                             uint64_t frame) {
  const HeadRead read = heads_.readHead(current_->key, bytes, seq, time, frame);
  if (read.outcome == HeadRead::Outcome::Record) {
    ++counts_.requests;
    settle(*current_, FrameOutcome::Request);
    meet(FrameOutcome::Request);
  }
  return read;
}

void FlowTable::onHeadFailed(std::span<const uint8_t> head, uint64_t frame) {
  ++counts_.heads_dropped[index(pipeline::HeadDrop::ParseFailed)];
  settle(*current_, FrameOutcome::ParseFailed);
  meet(FrameOutcome::ParseFailed);
  heads_.onHeadFailed(head, frame);
}

void FlowTable::onHeadTooLarge() {
  ++counts_.heads_dropped[index(pipeline::HeadDrop::TooLarge)];
  settle(*current_, FrameOutcome::HeadTooLarge);
  meet(FrameOutcome::HeadTooLarge);
}

FlowTable::Flow& FlowTable::create(const FlowKey& key, bool from_start) {
  if (flows_.size() >= limits_.max_flows && oldest_ != nullptr) {
    forget(*oldest_, pipeline::HeadDrop::FlowTableFull);
  }
  Flow& flow = flows_.try_emplace(key, key, from_start, limits_.max_head, ajp13_).first->second;
  flow.next_offset = kFirstOffset;
  flow.last_seen = now_;
  flow.newer = nullptr;
  flow.older = newest_;
  if (newest_ != nullptr) newest_->newer = &flow;
  newest_ = &flow;
  if (oldest_ == nullptr) oldest_ = &flow;
  return flow;
}

void FlowTable::unlink(Flow& flow) {
  if (flow.older != nullptr) {
    flow.older->newer = flow.newer;
  } else {
    oldest_ = flow.newer;
  }
  if (flow.newer != nullptr) {
    flow.newer->older = flow.older;
  } else {
    newest_ = flow.older;
  }
  flow.older = flow.newer = nullptr;
}

void FlowTable::touch(Flow& flow) {
  flow.last_seen = now_;
  if (newest_ == &flow) return;
  unlink(flow);
  flow.older = newest_;
  if (newest_ != nullptr) newest_->newer = &flow;
  newest_ = &flow;
  if (oldest_ == nullptr) oldest_ = &flow;
}

void FlowTable::readWaiting(Flow& flow) {
  while (!flow.waiting.empty()) giveUpGap(flow);
}

void FlowTable::close(Flow& flow) {
  readWaiting(flow);  // what came before the end is read, gaps and all
  const FlowKey key = flow.key;
  ended_[key] = Ended{flow.next_seq, now_};
  ended_order_.emplace_back(key, now_);
  while (ended_.size() > limits_.max_flows && !ended_order_.empty()) forgetEnded();
  forget(flow, pipeline::HeadDrop::Unfinished);
}

std::optional<uint32_t> FlowTable::endOf(const FlowKey& key) const {
  auto it = ended_.find(key);
  if (it == ended_.end()) return std::nullopt;
  return it->second.end_seq;
}

void FlowTable::forgetEnded() {
  const auto& [key, at] = ended_order_.front();
  if (auto it = ended_.find(key); it != ended_.end() && it->second.at == at) ended_.erase(it);
  ended_order_.pop_front();
}

void FlowTable::forget(Flow& flow, pipeline::HeadDrop reason) {
  dropHead(flow, reason);
  head_bytes_ -= headBytes(flow);
  dropWaiting(flow, pipeline::frameOutcomeOf(reason));
  unlink(flow);
  const FlowKey key = flow.key;
  flows_.erase(key);
}

void FlowTable::expire() {
  if (now_ < next_expiry_) return;
  next_expiry_ = now_ + kExpiryPeriodNanos;
  if (flows_waiting_ > 0) {
    for (Flow* f = oldest_; f != nullptr; f = f->newer) {
      if (!f->waiting.empty() && now_ - f->gap_since >= limits_.gap_wait_nanos) giveUpGap(*f);
    }
  }
  while (!ended_order_.empty() && now_ - ended_order_.front().second >= limits_.idle_nanos) {
    forgetEnded();
  }
  while (oldest_ != nullptr && now_ - oldest_->last_seen >= limits_.idle_nanos) {
    readWaiting(*oldest_);
    forget(*oldest_, pipeline::HeadDrop::Unfinished);
  }
}

void FlowTable::flush() {
  for (Flow* f = oldest_; f != nullptr; f = f->newer) readWaiting(*f);
  while (oldest_ != nullptr) forget(*oldest_, pipeline::HeadDrop::Unfinished);
  ended_.clear();
  ended_order_.clear();
}

void FlowTable::publish(pipeline::Metrics& metrics) {
  auto delta = [](uint64_t now, uint64_t& before) {
    const uint64_t d = now - before;
    before = now;
    return d;
  };
  if (uint64_t d = delta(counts_.segments, published_.segments)) {
    metrics.reassembly_segments.add(d);
  }
  if (uint64_t d = delta(counts_.requests, published_.requests)) {
    metrics.reassembly_requests.add(d);
  }
  if (uint64_t d = delta(counts_.duplicate_bytes, published_.duplicate_bytes)) {
    metrics.reassembly_duplicate_bytes.add(d);
  }
  if (uint64_t d = delta(counts_.gaps, published_.gaps)) metrics.reassembly_gaps.add(d);
  if (uint64_t d = delta(counts_.gap_bytes, published_.gap_bytes)) {
    metrics.reassembly_gap_bytes.add(d);
  }
  for (size_t i = 0; i < counts_.heads_dropped.size(); ++i) {
    if (uint64_t d = delta(counts_.heads_dropped[i], published_.heads_dropped[i])) {
      metrics.reassembly_heads_dropped[i].add(d);
    }
  }
  for (size_t i = 0; i < counts_.frames.size(); ++i) {
    if (uint64_t d = delta(counts_.frames[i], published_.frames[i])) metrics.frames[i].add(d);
  }
  const auto flows = static_cast<int64_t>(flows_.size());
  if (flows != published_flows_) {
    metrics.reassembly_flows.add(flows - published_flows_);
    published_flows_ = flows;
  }
}

}  // namespace doz::capture

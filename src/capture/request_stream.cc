#include "capture/request_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace doz::capture {
namespace {

// Longest method looked at, longest chunk-size line (with its extensions), and the most
// trailer bytes after a chunked body: past these the stream has lost its place.
constexpr size_t kMaxMethod = 32;
constexpr uint32_t kMaxChunkLine = 4096;
constexpr uint32_t kMaxTrailer = 64 * 1024;
// How far back from a run's end a request line cut off by the run's end is looked for.
constexpr size_t kMaxLineTail = 8192;

bool isMethodByte(uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }

enum class Verdict : uint8_t { No, Maybe, Yes };

// Whether `bytes` begin like a request: a method then a space (Yes), or only method bytes so
// far (Maybe, the run ended inside the method).
Verdict beginsLikeRequest(std::span<const uint8_t> bytes) {
  size_t n = 0;
  while (n < bytes.size() && n < kMaxMethod && isMethodByte(bytes[n])) ++n;
  if (n == 0) return Verdict::No;
  if (n < bytes.size()) return bytes[n] == ' ' ? Verdict::Yes : Verdict::No;
  return n < kMaxMethod ? Verdict::Maybe : Verdict::No;
}

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the head in `data` ends (just past its empty line), searching from `from`; 0 when
// its end is not in `data` yet.
size_t headEnd(const uint8_t* data, size_t size, size_t from) {
  while (from < size) {
    const void* lf = std::memchr(data + from, '\n', size - from);
    if (lf == nullptr) return 0;
    const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
    if (i + 1 < size && data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    if (i + 2 >= size) return 0;  // the next bytes decide
    from = i + 1;
  }
  return 0;
}

constexpr std::string_view kMethods[] = {
    "GET",   "HEAD",     "POST",      "PUT",   "DELETE", "CONNECT", "OPTIONS", "TRACE",
    "PATCH", "PROPFIND", "PROPPATCH", "MKCOL", "COPY",   "MOVE",    "LOCK",    "UNLOCK",
};

// The longest known method that `run` (upper-case letters) ends with, or 0.
size_t knownMethodAtEnd(std::string_view run) {
  size_t best = 0;
  for (const std::string_view method : kMethods) {
    if (method.size() > best && run.size() >= method.size() &&
        run.substr(run.size() - method.size()) == method) {
      best = method.size();
    }
  }
  return best;
}

}  // namespace

size_t findRequestLine(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t from = 0;
  while (true) {
    const size_t version = text.find(" HTTP/1.", from);
    if (version == std::string_view::npos || version + 9 > text.size()) return kNoRequestLine;
    from = version + 1;
    // " HTTP/1.x" then the line's end.
    const char digit = text[version + 8];
    if (digit < '0' || digit > '9') continue;
    const size_t after = version + 9;
    if (after < text.size() && text[after] != '\r' && text[after] != '\n') continue;
    // The target back to the space before it, then the method's letters before that.
    const size_t space = text.rfind(' ', version - 1);
    if (space == std::string_view::npos || space + 1 == version) continue;
    const std::string_view target = text.substr(space + 1, version - space - 1);
    if (target.find_first_of("\r\n") != std::string_view::npos) continue;
    size_t letters = space;
    while (letters > 0 && text[letters - 1] >= 'A' && text[letters - 1] <= 'Z' &&
           space - letters < kMaxMethod) {
      --letters;
    }
    const size_t method = knownMethodAtEnd(text.substr(letters, space - letters));
    if (method == 0) continue;
    return space - method;
  }
}

size_t findRequestLineStart(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The last line, which the run cut off.
  size_t tail = text.rfind('\n');
  tail = tail == std::string_view::npos ? 0 : tail + 1;
  if (text.size() - tail > kMaxLineTail) tail = text.size() - kMaxLineTail;
  const std::string_view line = text.substr(tail);
  size_t best = kNoRequestLine;
  for (const std::string_view method : kMethods) {
    for (size_t at = line.find(method); at != std::string_view::npos && at < best;
         at = line.find(method, at + 1)) {
      std::string_view rest = line.substr(at + method.size());
      if (rest.empty() || rest[0] != ' ') continue;
      rest.remove_prefix(1);
      if (!rest.empty() && method != "CONNECT" && rest[0] != '/' && rest[0] != '*' &&
          rest[0] != 'h') {
        continue;
      }
      const size_t space = rest.find(' ');
      if (space == 0) continue;
      if (space != std::string_view::npos) {
        // The version, as far as the run goes: a beginning of "HTTP/1.", then a digit.
        std::string_view version = rest.substr(space + 1);
        if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
        constexpr std::string_view kVersion = "HTTP/1.";
        const bool fits = version.size() <= kVersion.size()
                              ? kVersion.substr(0, version.size()) == version
                              : version.size() == kVersion.size() + 1 &&
                                    version.substr(0, kVersion.size()) == kVersion &&
                                    version.back() >= '0' && version.back() <= '9';
        if (!fits) continue;
      }
      best = at;
    }
  }
  return best == kNoRequestLine ? best : tail + best;
}

bool beginsWithRequestLine(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n && i < kMaxMethod && isMethodByte(bytes[i])) ++i;
  if (i == 0 || i >= n || bytes[i] != ' ') return false;
  const size_t target = ++i;
  while (i < n && bytes[i] != ' ' && bytes[i] != '\r' && bytes[i] != '\n') ++i;
  if (i == target || i >= n || bytes[i] != ' ') return false;
  ++i;
  return n - i >= 6 && std::memcmp(bytes.data() + i, "HTTP/", 5) == 0 && bytes[i + 5] >= '0' &&
         bytes[i + 5] <= '9';
}

void RequestStream::feed(std::span<const uint8_t> bytes, uint32_t seq, int64_t time, uint64_t frame,
                         bool run_start, RequestHeads& heads) {
  const size_t n = bytes.size();
  size_t at = 0;
  while (at < n) {
    switch (state_) {
      case State::Ignored:
        return;
      case State::Seek: {
        if (at == 0 && run_start && beginsWithRequestLine(bytes)) {
          state_ = State::Head;
          break;
        }
        // Inside a run only a known method's request line is taken: a whole one, or one
        // that the run's end cuts off (its head then tells).
        size_t found = findRequestLine(bytes.subspan(at));
        if (found == kNoRequestLine) found = findRequestLineStart(bytes.subspan(at));
        if (found == kNoRequestLine) return;
        at += found;
        state_ = State::Head;
        break;
      }
      case State::First:
      case State::Switched:
      case State::Start: {
        while (at < n && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
        if (at == n) return;
        if (beginsLikeRequest(bytes.subspan(at)) == Verdict::No) {
          if (state_ == State::Start) {
            lose();
          } else {
            state_ = State::Ignored;
          }
          return;
        }
        state_ = State::Head;
        break;
      }
      case State::Head:
        at = readHead(bytes, at, seq, time, frame, heads);
        break;
      case State::Body:
      case State::ChunkData: {
        const uint64_t take = std::min<uint64_t>(left_, n - at);
        at += static_cast<size_t>(take);
        left_ -= take;
        if (left_ == 0) {
          if (state_ == State::Body) {
            afterBody();
          } else {
            state_ = State::ChunkEnd;
          }
        }
        break;
      }
      case State::ChunkSize: {
        const uint8_t c = bytes[at++];
        if (c == '\n') {
          if (!has_digit_) {
            lose();
            return;
          }
          if (chunk_size_ == 0) {
            state_ = State::Trailer;
            line_bytes_ = 0;
            trailer_bytes_ = 0;
          } else {
            state_ = State::ChunkData;
            left_ = chunk_size_;
          }
          break;
        }
        if (++line_bytes_ > kMaxChunkLine) {
          lose();
          return;
        }
        const int digit = size_done_ ? -1 : hexValue(c);
        if (digit >= 0) {
          if (chunk_size_ >> 59 != 0) {  // no body is this large
            lose();
            return;
          }
          chunk_size_ = chunk_size_ * 16 + static_cast<uint64_t>(digit);
          has_digit_ = true;
        } else if (!has_digit_) {
          lose();  // a chunk-size line begins with a digit
          return;
        } else {
          size_done_ = true;  // extensions, blanks and the CR are skipped
        }
        break;
      }
      case State::ChunkEnd: {
        const uint8_t c = bytes[at++];
        if (c == '\n') {
          startChunk();
        } else if (c != '\r') {
          lose();
          return;
        }
        break;
      }
      case State::Trailer: {
        const uint8_t c = bytes[at++];
        if (++trailer_bytes_ > kMaxTrailer) {
          lose();
          return;
        }
        if (c == '\n') {
          if (line_bytes_ == 0) {
            afterBody();
          } else {
            line_bytes_ = 0;
          }
        } else if (c != '\r') {
          ++line_bytes_;
        }
        break;
      }
    }
  }
}

size_t RequestStream::readHead(std::span<const uint8_t> bytes, size_t at, uint32_t seq,
                               int64_t time, uint64_t frame, RequestHeads& heads) {
  const size_t n = bytes.size();
  if (head_.empty()) {
    // The head begins here; most end in the same run and are read where they lie, by the
    // head reader itself, which says where they end.
    head_seq_ = seq + static_cast<uint32_t>(at);
    head_time_ = time;
    head_frame_ = frame;
    const std::span<const uint8_t> rest = bytes.subspan(at, std::min(n - at, max_head_));
    const HeadRead read = heads.readHead(rest, head_seq_, head_time_, head_frame_);
    if (read.outcome == HeadRead::Outcome::Record) {
      afterHead(read.framing);
      return at + read.framing.head_length;
    }
    const size_t end = headEnd(rest.data(), rest.size(), 0);
    if (end != 0) {
      heads.onHeadFailed(rest.first(end), head_frame_);
      afterFailedHead();
      return at + end;
    }
    if (n - at > max_head_) {
      heads.onHeadTooLarge();
      lose();
      return n;
    }
    head_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return n;
  }
  const size_t kept = head_.size();
  const size_t room = max_head_ + 1 - std::min(kept, max_head_ + 1);
  const size_t take = std::min(room, n - at);
  head_.insert(head_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
  const size_t end = headEnd(head_.data(), head_.size(), kept >= 2 ? kept - 2 : 0);
  if (end == 0 || end > max_head_) {
    if (end != 0 || head_.size() > max_head_) {
      heads.onHeadTooLarge();
      lose();
    }
    return n;  // all of this run is in the head, or given up with it
  }
  const std::span<const uint8_t> head(head_.data(), end);
  const HeadRead read = heads.readHead(head, head_seq_, head_time_, head_frame_);
  if (read.outcome == HeadRead::Outcome::Record) {
    afterHead(read.framing);
  } else {
    heads.onHeadFailed(head, head_frame_);
    afterFailedHead();
  }
  std::vector<uint8_t>().swap(head_);
  return at + (end - kept);
}

void RequestStream::afterFailedHead() {
  // The head's end is known, its body's is not: read on as if it had none.
  switches_ = false;
  state_ = State::Start;
}

void RequestStream::afterHead(const http::BodyFraming& framing) {
  switches_ = framing.switches;
  if (framing.chunked) {
    startChunk();
  } else if (framing.length > 0) {
    state_ = State::Body;
    left_ = framing.length;
  } else {
    afterBody();
  }
}

void RequestStream::gap(uint64_t length) {
  if (length == 0) return;
  switch (state_) {
    case State::Ignored:
    case State::Seek:
      return;
    case State::Body:
    case State::ChunkData:
      if (left_ > length) {
        left_ -= length;
        return;
      }
      if (left_ == length) {
        left_ = 0;
        if (state_ == State::Body) {
          afterBody();
        } else {
          state_ = State::ChunkEnd;
        }
        return;
      }
      lose();
      return;
    default:
      lose();
      return;
  }
}

void RequestStream::startChunk() {
  state_ = State::ChunkSize;
  chunk_size_ = 0;
  line_bytes_ = 0;
  size_done_ = false;
  has_digit_ = false;
}

void RequestStream::lose() {
  std::vector<uint8_t>().swap(head_);
  state_ = State::Seek;
}

}  // namespace doz::capture

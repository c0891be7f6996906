// The reader of Apache access-log lines, and the choice between it and the LTSV reader
// (ltsv_reader.h), given or guessed.
//
// Apache (common or combined, optionally with a leading virtual host):
//   line    = [vhost WS] client WS ident WS user WS "[" time "]" WS rest
//   token   = 1*(any byte but WS)            ; WS is one of SP HT LF FF CR
//   time    = 2DIGIT "/" 3WORD "/" 4DIGIT ":" 2DIGIT ":" 2DIGIT ":" 2DIGIT SP ("+"/"-") 4DIGIT
//   rest    = quoted *WS status WS size [WS quoted [WS quoted]] *byte
//   quoted  = DQUOTE *(char / "\" byte) DQUOTE   ; \n, \t, \", \\ and \x mean newline, tab, ", \, x
// This is exactly the language of the pattern
//   ^(?:(\S+)\s)?(\S+)\s(\S+)\s(\S+)\s\[(\d{2}/\w{3}/\d{2}(?:\d{2}:){3}\d{2} [-+]\d{4})\]\s(.*)
// matched by hand (kApachePattern keeps it as the reference).
//
// A quoted string without its closing quote runs to the end of the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logs/formats/apache_entry.h"
#include "logs/formats/format_mismatch.h"
#include "logs/formats/ltsv_reader.h"
#include "util/result.h"

namespace doz::logs {

// The reference pattern of an Apache line (the hand-written matcher is equivalent).
inline constexpr std::string_view kApachePattern =
    R"(^(?:(\S+)\s)?(\S+)\s(\S+)\s(\S+)\s\[(\d{2}/\w{3}/\d{2}(?:\d{2}:){3}\d{2} [-+]\d{4})\]\s(.*))";

enum class LogReader { Apache, Ltsv };

struct GuessedEntry {
  LogReader reader;
  AccessLogEntry entry;
};

// Reads an Apache line into `entry` (cleared first). Errors carry the full messages, e.g.
// "failed to parse apachelog (not matched): <line>".
util::Status readApacheLine(std::string_view line, AccessLogEntry& entry);
util::Result<AccessLogEntry> readApacheLine(std::string_view line);

// Storage for the quoted texts of an Apache line that hold escapes; reused line by line.
struct QuotedTexts {
  std::string request, referer, user_agent;
};

// readApacheLine without copying: the texts of `fields` point into `line`, or, for a quoted
// text with escapes, into `storage`. Every field not read is empty; the errors are the same.
util::Status readApacheFields(std::string_view line, AccessLogFields& fields, QuotedTexts& storage);

// Reads `line` with the reader the caller has chosen.
util::Status readLogLine(LogReader reader, std::string_view line, AccessLogEntry& entry);

// LTSV when the line has a tab directly followed by "host:" or "time:" and reads as LTSV;
// otherwise Apache, failing with the Apache reader's error.
util::Result<GuessedEntry> guessLogFormat(std::string_view line);

// Where a line leaves the Apache layout; nullopt when the layout fits it: the line reads,
// or it is rejected only because its quoted request is not three words (as when the server
// logged the bytes of a TLS handshake). A line without a quoted request, or whose status or
// size is missing or out of range, does not fit. For the three- and four-token forms the
// one that gets further is explained, e.g.
//   expected "[" (before the time), found "u"
//   expected a status from 100 to 599, found "-"
std::optional<FormatMismatch> explainApacheMismatch(std::string_view line);

// explainApacheMismatch or explainLtsvMismatch, by reader.
std::optional<FormatMismatch> explainLogMismatch(LogReader reader, std::string_view line);

// The hand-written matcher of kApachePattern, exposed for the equivalence test: on a match
// fills the six groups (vhost empty when absent) and returns true.
struct ApacheMatch {
  std::string_view vhost, client, ident, user, time, rest;
  bool has_vhost = false;
};
bool matchApacheLine(std::string_view line, ApacheMatch& match);

}  // namespace doz::logs

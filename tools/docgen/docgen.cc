// doz_docgen: writes the files that document the settings, from the one option table, so
// that they cannot drift from the program. Run by the build; not installed.
//
//   doz_docgen <directory>   writes <directory>/example.toml and <directory>/dozorovudid.1
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/example_config.h"
#include "settings/option_table.h"
#include "util/quoted_text.h"

namespace {

using doz::settings::Setting;
using doz::settings::SettingType;
using doz::settings::typeWord;

// Text for a roff line: backslashes escaped, a leading dot or quote neutralised, and an
// option named in the text (a minus sign and a letter starting a word, as in -pcap-file)
// written with real minus signs, so that it can be copied from the page.
std::string roff(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
  bool in_option = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = i == 0 || text[i - 1] == ' ' || text[i - 1] == '(';
    if (c == '-' && word_start && i + 1 < text.size() && text[i + 1] >= 'a' && text[i + 1] <= 'z') {
      in_option = true;
    } else if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      in_option = false;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && in_option) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// An option name as roff shows it: every minus sign is a real minus.
std::string roffOption(std::string_view option) {
  std::string out = "\\-";
  for (char c : option) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kHead = R"(.TH DOZOROVUDID 1 "" "dozorovudid @VERSION@" "User Commands"
.SH NAME
dozorovudid \- report every HTTP request a web server receives
.SH SYNOPSIS
.B dozorovudid
.RI [ options ]
.br
.B dozorovudid \-check
.RI [ options ]
.SH DESCRIPTION
.B dozorovudid
learns of every HTTP request a web server receives and delivers one record per request to
a central analysis service: a NATS subject (the default), a gRPC service, or an HTTPS
log-analysis service.
.PP
One run reads exactly one source: live capture of HTTP/1.x or AJP13 traffic from a network
interface or the same from a capture file, an nginx access log, an Apache or LTSV access
log (each followed as it grows or replayed), or a request list sent again and again.
When several are set, the first of this order runs:
.BR \-requests ,
.BR \-apache\-replay ,
.BR \-nginx\-replay ,
.BR \-apache\-log ,
.BR \-pcap\-file ,
.BR \-live ,
.B \-nginx\-log
(only together with
.BR \-nginx\-format ).
.PP
The log goes to standard error, each line prefixed with the local date and time; reports
for the operator (the version, the settings, rate lines, the live-capture line) go to
standard output.
.SH OPTIONS
Options take one or two leading minus signs; a value follows with an equals sign or as the
next argument (a bool value only with an equals sign, as in
.BR \-quiet=false ).
Durations read like 90s, 1m30s or 250ms; integers may be decimal, hexadecimal after 0x, or
octal after a leading 0.
)";

constexpr std::string_view kTail = R"(.SH CONFIGURATION FILE
The file named by
.B \-config
is a TOML document whose top-level keys are the setting names given above (letter case
does not matter). A key in the file wins over the same option on the command line.
Durations are strings.
An example naming every setting with its default is
.IR /etc/dozorovudid/example.toml .
.PP
Put
.B NatsPassword
and
.B AccessWatchKey
in the configuration file, not on the command line: every local user can read the command
line of a running process, while the files in
.I /etc/dozorovudid
belong to root, group dozorovudid, mode 0640.
.PP
.B \-check
reads the options and the file, prints the settings (secrets masked), compiles the capture
filter without opening an interface, warns about keys that set nothing and about a
configuration that selects no source, and prints
.B configuration ok
when nothing is wrong. It opens no connection, no capture and no log.
.SH SERVICE
The unit
.BI dozorovudid@ NAME .service
runs
.B dozorovudid \-config
.BI /etc/dozorovudid/ NAME .toml
as the system user dozorovudid, with only the capability to capture (CAP_NET_RAW) and the
supplementary group adm (which may read the web servers' logs). Each start first runs
.BR \-check .
Enable one instance per source:
.PP
.RS
.B systemctl enable \-\-now dozorovudid@web
.RE
.PP
Its log is in the journal:
.B journalctl \-u dozorovudid@web
.PP
After editing the file,
.B systemctl reload dozorovudid@web
runs
.B \-check
on it first and sends SIGHUP only when the check passes, so a bad file fails the reload and
leaves the running sensor alone.
.SH SIGNALS
.TP
.BR SIGTERM ", " SIGINT
stop: the source ends, what the sink holds leaves within 5 seconds, the position of a
followed log is saved, and the process exits 0. A second one ends the process at once.
.TP
.B SIGHUP
reload the file named by
.BR \-config ;
the command line stays as started. The file is read and checked as
.B \-check
does. When it does not pass, one log line gives the reason and the running settings stay.
When it passes and a setting differs, the run stops in order (source, sink drain within the
bound, the followed log's position saved) and starts again with the new settings in the
same process; one log line names the settings that changed (a secret by its name only).
New settings that do not start give way to the previous ones. With
.B \-nats\-stream
and
.B \-state\-file
no line is lost or repeated across a reload; with plain publishing and a state file, at
most the records still in flight when the drain bound passes; without a state file the
followed log is read from its end again, so the lines written during the restart (a few
tens of milliseconds) are not read. A replay, a request list or a capture file is not
reloaded (it would start over). Without
.B \-config
there is no file to read: one log line says so. A SIGHUP during the start is taken once the
source runs; one during a stop is dropped. SIGHUP never ends the process.
Metrics:
.B dozorovudid_reloads_total{result="ok|failed"}
and
.BR dozorovudid_config_last_reload_success_timestamp_seconds .
.SH FILES
.TP
.BI /etc/dozorovudid/ NAME .toml
the configuration of the service instance NAME
.TP
.I /etc/dozorovudid/example.toml
every setting with its default, commented out
.TP
.I /var/lib/dozorovudid
the service's state directory
.SH EXIT STATUS
.TP
.B 0
the source ended, none was configured,
.BR \-version ,
a stop by SIGINT or SIGTERM, or a
.B \-check
without errors
.TP
.B 1
a fatal start-up failure (one log line says which), or a
.B \-check
that found errors
.TP
.B 2
a bad command line,
.B \-h
or
.B \-help
.SH SEE ALSO
.BR dozorovudid\-tap (1),
.BR systemctl (1),
.BR journalctl (1)
)";

void writeManPage(std::ostream& out) {
  std::string text(kHead);
  const std::string_view marker = "@VERSION@";
  text.replace(text.find(marker), marker.size(), DOZ_VERSION);

  std::vector<const Setting*> sorted;
  for (const Setting& s : doz::settings::kSettings) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const Setting* a, const Setting* b) { return a->option < b->option; });
  for (const Setting* s : sorted) {
    const SettingType type = doz::settings::typeOf(*s);
    text += ".TP\n";
    if (type == SettingType::Bool) {
      text += ".B " + roffOption(s->option) + "\n";
    } else {
      text += ".BI " + roffOption(s->option) + " \" " + std::string(typeWord(type)) + "\"\n";
    }
    text += roff(s->help);
    if (!s->help.empty() && s->help.back() != '?') text += '.';
    text += '\n';
    if (!doz::settings::defaultIsZero(*s)) {
      const std::string value = doz::settings::defaultText(*s);
      text +=
          "Default: " + roff(type == SettingType::String ? doz::util::quoteText(value) : value) +
          ".\n";
    }
    if (!s->field.empty()) {
      text += "Configuration key: \\fB" + std::string(s->field) + "\\fR.\n";
    }
  }
  text += kTail;
  out << text;
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  if (!file) {
    std::cerr << "doz_docgen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: doz_docgen <directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::ostringstream example;
  doz::settings::writeExampleConfig(example);
  std::ostringstream man;
  writeManPage(man);
  return writeFile(dir + "/example.toml", example.str()) &&
                 writeFile(dir + "/dozorovudid.1", man.str())
             ? 0
             : 1;
}

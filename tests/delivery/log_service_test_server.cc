#include "delivery/log_service_test_server.h"

#include <sstream>

namespace doz::test {

namespace {

// Each request is reported as lines: "REQ <peer port> <method> <path>", one
// "HDR <name>: <value>" per header, "BODY <hex>" and "END".
constexpr const char* kServerScript = R"PY(
import http.server, ssl, sys

cert, key, status, report = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes; without this each answer waits for the
    # client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if report:
            out = ["REQ %d %s %s" % (self.client_address[1], self.command, self.path)]
            out += ["HDR %s: %s" % (k, v) for k, v in self.headers.items()]
            out += ["BODY " + body.hex(), "END"]
            sys.stdout.write("\n".join(out) + "\n")
            sys.stdout.flush()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
sys.stdout.write("READY %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
)PY";

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

bool makeCertificate(const TempDir& dir, const std::string& subject_alt_name) {
  RunResult made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout",
                               dir.file("key.pem"), "-out", dir.file("cert.pem"), "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=" + subject_alt_name});
  return made.exit_code == 0;
}

HttpsEndpoint::HttpsEndpoint(const std::string& subject_alt_name, int status, bool report) {
  if (!makeCertificate(dir_, subject_alt_name)) return;
  const std::string script = dir_.write("server.py", kServerScript);
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", script, dir_.file("cert.pem"), dir_.file("key.pem"),
                               std::to_string(status), report ? "1" : "0"});
  waitUntil([&] { return process_->out().find('\n') != std::string::npos || !process_->running(); },
            std::chrono::seconds(60));
  std::istringstream first(process_->out());
  std::string word;
  if (first >> word >> port_ && word == "READY") return;
  port_ = 0;
}

std::vector<ReceivedPost> HttpsEndpoint::received() const {
  std::vector<ReceivedPost> posts;
  if (!process_) return posts;
  std::istringstream lines(process_->out());
  std::string line;
  ReceivedPost current;
  while (std::getline(lines, line)) {
    if (line.rfind("REQ ", 0) == 0) {
      current = ReceivedPost{};
      std::istringstream words(line.substr(4));
      words >> current.peer_port >> current.method >> current.path;
    } else if (line.rfind("HDR ", 0) == 0) {
      const size_t colon = line.find(": ", 4);
      if (colon != std::string::npos) {
        current.headers[line.substr(4, colon - 4)] = line.substr(colon + 2);
      }
    } else if (line.rfind("BODY ", 0) == 0) {
      current.body = unhex(line.substr(5));
    } else if (line == "END") {
      posts.push_back(current);
    }
  }
  return posts;
}

}  // namespace doz::test

// A real HTTPS endpoint on the loopback interface for the log-service tests and benchmark:
// python3's http.server behind ssl, with a certificate made here by openssl. It reports
// every request it receives (peer port, method, path, headers, body).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {

struct ReceivedPost {
  int peer_port = 0;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // as sent, names in their sent case
  std::string body;
};

class HttpsEndpoint {
 public:
  // `subject_alt_name` as openssl's -addext takes it ("DNS:localhost,IP:127.0.0.1");
  // every answer carries `status`. `report` false keeps only a count (for the benchmark).
  explicit HttpsEndpoint(const std::string& subject_alt_name = "DNS:localhost,IP:127.0.0.1",
                         int status = 200, bool report = true);

  bool started() const { return port_ != 0; }
  // "https://127.0.0.1:<port>"
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The PEM file of the server's self-signed certificate.
  std::string certificate() const { return dir_.file("cert.pem"); }
  std::vector<ReceivedPost> received() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// Makes a self-signed certificate (cert.pem, key.pem) in `dir`; false on failure.
bool makeCertificate(const TempDir& dir, const std::string& subject_alt_name);

}  // namespace doz::test

// A minimal HTTP/1.0 client for tests of the program's own endpoints: one request per
// connection, numeric addresses only.
#pragma once

#include <string>

namespace doz::test {

struct HttpReply {
  int status = 0;       // 0: no answer (the error says why)
  std::string headers;  // the header lines, as received
  std::string body;
  std::string error;
};

// Sends `method path` to host:port (an IPv4 or IPv6 literal) and reads the answer until the
// server closes the connection.
HttpReply httpRequest(const std::string& host, int port, const std::string& method,
                      const std::string& path);
inline HttpReply httpGet(const std::string& host, int port, const std::string& path) {
  return httpRequest(host, port, "GET", path);
}

}  // namespace doz::test

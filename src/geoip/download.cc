#include "geoip/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "geoip/geoip.h"

namespace doz::geoip {
namespace {

using util::ErrorKind;
using util::makeError;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

util::Result<std::string> httpGet(const std::string& url) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return makeError("curl: cannot create a transfer", ErrorKind::Internal);
  std::string body;
  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // The curl text names the host at most; the URL itself is not repeated.
    return makeError(message[0] != '\0' ? message : curl_easy_strerror(code),
                     ErrorKind::Unavailable);
  }
  return body;
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

util::Result<std::string> downloadVerifiedArchive(std::string_view base) {
  auto checksum = httpGet(std::string(base).append(kChecksumPath));
  if (!checksum) return checksum.error();
  auto archive_bytes = httpGet(std::string(base).append(kArchivePath));
  if (!archive_bytes) return archive_bytes.error();
  const std::string digest = md5Hex(*archive_bytes);
  if (*checksum != digest) {
    return makeError("checksum mismatch: " + *checksum + " != " + digest, ErrorKind::Invalid);
  }
  return archive_bytes;
}

}  // namespace doz::geoip

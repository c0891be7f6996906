#include "geoip/geoip.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "util/os_error.h"

namespace doz::geoip {
namespace {

using util::Error;
using util::ErrorKind;
using util::makeError;

// ---- download ---------------------------------------------------------------------------

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The whole body of a GET of `url`, whatever its status.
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

// ---- unpacking --------------------------------------------------------------------------

// Removes the file when it goes out of scope.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  util::Status create(const std::string& dir) {
    std::string pattern = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return util::pathError("open", pattern, errno);
    path_ = pattern;
    return {};
  }
  util::Status write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::pathError("write", path_, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
  util::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return util::pathError("close", path_, errno);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return makeError(text != nullptr ? text : "archive: unknown error", ErrorKind::Invalid);
}

// Copies the first regular entry named ...GeoLite2-City.mmdb into `out`. Returns false
// when the archive has none.
util::Result<bool> unpackDatabase(const std::string& archive_bytes, const std::string& temp_dir,
                                  TempFile& out) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return makeError("archive: cannot create a reader", ErrorKind::Internal);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return archiveError(a.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return false;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr ||
        !endsWith(name, kDatabaseSuffix)) {
      continue;
    }
    if (auto s = out.create(temp_dir); !s) return s.error();
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) return archiveError(a.get());
      if (n == 0) break;
      if (auto s = out.write(buffer, static_cast<size_t>(n)); !s) return s.error();
    }
    if (auto s = out.close(); !s) return s.error();
    return true;
  }
}

// ---- lookups ----------------------------------------------------------------------------

bool typeContains(const MMDB_s& db, std::string_view what) {
  const char* type = db.metadata.database_type;
  return type != nullptr && std::string_view(type).find(what) != std::string_view::npos;
}

bool supportsCity(const MMDB_s& db) {
  return typeContains(db, "City") || typeContains(db, "Country") || typeContains(db, "Enterprise");
}

bool supportsAnonymous(const MMDB_s& db) {
  const char* type = db.metadata.database_type;
  return type != nullptr && std::string_view(type) == "GeoIP2-Anonymous-IP";
}

// Reads typed values at paths of one entry. A path that is not in the data gives the
// empty value; data of another type than expected makes the whole decode fail.
class Decoder {
 public:
  explicit Decoder(MMDB_entry_s* entry) : entry_(entry) {}
  bool ok() const { return ok_; }

  std::string text(std::initializer_list<const char*> path) {
    MMDB_entry_data_s d;
    if (!get(path, d)) return {};
    if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return fail();
    return std::string(d.utf8_string, d.data_size);
  }
  uint64_t unsignedNumber(std::initializer_list<const char*> path, uint64_t max) {
    MMDB_entry_data_s d;
    if (!get(path, d)) return 0;
    uint64_t v = 0;
    switch (d.type) {
      case MMDB_DATA_TYPE_UINT16: v = d.uint16; break;
      case MMDB_DATA_TYPE_UINT32: v = d.uint32; break;
      case MMDB_DATA_TYPE_UINT64: v = d.uint64; break;
      case MMDB_DATA_TYPE_INT32:
        if (d.int32 < 0) return fail0();
        v = static_cast<uint64_t>(d.int32);
        break;
      default: return fail0();
    }
    if (v > max) return fail0();
    return v;
  }
  double real(std::initializer_list<const char*> path) {
    MMDB_entry_data_s d;
    if (!get(path, d)) return 0;
    if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
    if (d.type == MMDB_DATA_TYPE_FLOAT) return d.float_value;
    ok_ = false;
    return 0;
  }
  bool flag(std::initializer_list<const char*> path) {
    MMDB_entry_data_s d;
    if (!get(path, d)) return false;
    if (d.type != MMDB_DATA_TYPE_BOOLEAN) {
      ok_ = false;
      return false;
    }
    return d.boolean;
  }
  // English names of the subdivisions, in order.
  std::vector<std::string> subdivisions() {
    std::vector<std::string> names;
    MMDB_entry_data_s d;
    if (!get({"subdivisions"}, d)) return names;
    if (d.type != MMDB_DATA_TYPE_ARRAY) {
      ok_ = false;
      return names;
    }
    for (uint32_t i = 0; i < d.data_size && ok_; ++i) {
      std::string index = std::to_string(i);
      names.push_back(text({"subdivisions", index.c_str(), "names", "en"}));
    }
    return names;
  }

 private:
  std::string fail() {
    ok_ = false;
    return {};
  }
  uint64_t fail0() {
    ok_ = false;
    return 0;
  }
  bool get(std::initializer_list<const char*> path, MMDB_entry_data_s& d) {
    if (entry_ == nullptr) return false;
    const char* p[8] = {nullptr};
    size_t n = 0;
    for (const char* part : path) {
      if (n + 1 < std::size(p)) p[n++] = part;
    }
    int status = MMDB_aget_value(entry_, &d, p);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR ||
        status == MMDB_INVALID_LOOKUP_PATH_ERROR) {
      return false;
    }
    if (status != MMDB_SUCCESS) {
      ok_ = false;
      return false;
    }
    return d.has_data;
  }

  MMDB_entry_s* entry_;
  bool ok_ = true;
};

std::optional<record::City> decodeCity(MMDB_entry_s* entry) {
  Decoder d(entry);
  record::City c;
  c.Name = d.text({"city", "names", "en"});
  c.Continent = d.text({"continent", "names", "en"});
  c.ContinentCode = d.text({"continent", "code"});
  c.Country = d.text({"country", "names", "en"});
  c.CountryCode = d.text({"country", "iso_code"});
  c.AccuracyRadius = static_cast<uint16_t>(d.unsignedNumber({"location", "accuracy_radius"}, 0xffff));
  c.Latitude = d.real({"location", "latitude"});
  c.Longitude = d.real({"location", "longitude"});
  c.MetroCode = d.unsignedNumber({"location", "metro_code"}, UINT64_MAX);
  c.Timezone = d.text({"location", "time_zone"});
  c.Postcode = d.text({"postal", "code"});
  c.RegisteredCountry = d.text({"registered_country", "names", "en"});
  c.RegisteredCountryCode = d.text({"registered_country", "iso_code"});
  c.RepresentedCountry = d.text({"represented_country", "names", "en"});
  c.RepresentedCountryCode = d.text({"represented_country", "iso_code"});
  c.RepresentedCountryType = d.text({"represented_country", "type"});
  c.Subdivisions = d.subdivisions();
  c.IsAnonymousProxy = d.flag({"traits", "is_anonymous_proxy"});
  c.IsSatelliteProvider = d.flag({"traits", "is_satellite_provider"});
  if (!d.ok()) return std::nullopt;
  return c;
}

std::optional<record::Country> decodeCountry(MMDB_entry_s* entry) {
  Decoder d(entry);
  record::Country c;
  c.ContinentCode = d.text({"continent", "code"});
  c.Continent = d.text({"continent", "names", "en"});
  c.CountryCode = d.text({"country", "iso_code"});
  c.Country = d.text({"country", "names", "en"});
  c.RegisteredCountryCode = d.text({"registered_country", "iso_code"});
  c.RegisteredCountry = d.text({"registered_country", "names", "en"});
  c.RepresentedCountryCode = d.text({"represented_country", "iso_code"});
  c.RepresentedCountryType = d.text({"represented_country", "type"});
  c.RepresentedCountry = d.text({"represented_country", "names", "en"});
  c.IsAnonymousProxy = d.flag({"traits", "is_anonymous_proxy"});
  c.IsSatelliteProvider = d.flag({"traits", "is_satellite_provider"});
  if (!d.ok()) return std::nullopt;
  return c;
}

std::optional<record::Anonymous> decodeAnonymous(MMDB_entry_s* entry) {
  Decoder d(entry);
  record::Anonymous a;
  a.IsAnonymous = d.flag({"is_anonymous"});
  a.IsAnonymousVPN = d.flag({"is_anonymous_vpn"});
  a.IsHostingProvider = d.flag({"is_hosting_provider"});
  a.IsPublicProxy = d.flag({"is_public_proxy"});
  a.IsTorExitNode = d.flag({"is_tor_exit_node"});
  if (!d.ok()) return std::nullopt;
  return a;
}

// The database entry of an address; an entry pointer of null when the address is absent.
// Empty optional when the lookup itself failed.
std::optional<MMDB_entry_s> findEntry(MMDB_s& db, const net::Address& address, bool& found) {
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result;
  if (const std::optional<net::Address> v4 = address.unmapped4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, v4->bytes.data(), sizeof sa.sin_addr);
    result = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_error);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, address.bytes.data(), sizeof sa.sin6_addr);
    result = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_error);
  }
  if (mmdb_error != MMDB_SUCCESS) return std::nullopt;
  found = result.found_entry;
  return result.entry;
}

// The parts of a lookup, each absent when it failed.
struct Parts {
  std::optional<record::Anonymous> anonymous;
  std::optional<record::City> city;
  std::optional<record::Country> country;
};

Parts lookupParts(MMDB_s& db, const net::Address& a) {
  Parts parts;
  bool found = false;
  std::optional<MMDB_entry_s> entry = findEntry(db, a, found);
  if (!entry) return parts;
  MMDB_entry_s* e = found ? &*entry : nullptr;  // absent address: empty data
  if (supportsAnonymous(db)) parts.anonymous = decodeAnonymous(e);
  if (supportsCity(db)) {
    parts.city = decodeCity(e);
    parts.country = decodeCountry(e);
  }
  return parts;
}

void closeDatabase(std::unique_ptr<MMDB_s>& db) {
  if (db) {
    MMDB_close(db.get());
    db.reset();
  }
}

constexpr std::string_view kNoDatabase = "no GeoIP database loaded";

}  // namespace

GeoIP::GeoIP(Options options) : options_(std::move(options)) {}

GeoIP::~GeoIP() { Close(); }

util::Status GeoIP::Load() {
  auto checksum = httpGet(options_.download_base + std::string(kChecksumPath));
  if (!checksum) return checksum.error();
  auto archive_bytes = httpGet(options_.download_base + std::string(kArchivePath));
  if (!archive_bytes) return archive_bytes.error();
  std::string digest = md5Hex(*archive_bytes);
  if (*checksum != digest) {
    return makeError("checksum mismatch: " + *checksum + " != " + digest, ErrorKind::Invalid);
  }

  TempFile file;
  auto unpacked = unpackDatabase(*archive_bytes, options_.temp_dir, file);
  if (!unpacked) return unpacked.error();
  if (!*unpacked) return {};

  auto db = std::make_unique<MMDB_s>();
  int status = MMDB_open(file.path().c_str(), MMDB_MODE_MMAP, db.get());
  if (status != MMDB_SUCCESS) {
    std::string message = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) message += ": " + util::errnoText(errno);
    return makeError(std::move(message), ErrorKind::Invalid);
  }

  std::unique_ptr<MMDB_s> previous;
  {
    std::unique_lock lock(mutex_);
    previous = std::move(db_);
    db_ = std::move(db);
  }
  closeDatabase(previous);  // no lookup can hold it any more
  return {};
}

void GeoIP::Close() {
  std::unique_lock lock(mutex_);
  closeDatabase(db_);
}

util::Result<record::GeoIP> GeoIP::LookupIP(std::string_view address) {
  std::unique_lock lock(mutex_);
  record::GeoIP r;
  const std::optional<net::Address> parsed = net::parseAddress(address);
  if (!parsed) {
    return makeError(std::string(address) + " is not a valid IP address", ErrorKind::Invalid);
  }
  r.IP = parsed->text();
  if (!db_) return makeError(std::string(kNoDatabase), ErrorKind::NotFound);
  Parts parts = lookupParts(*db_, *parsed);
  if (parts.anonymous) r.Anonymous = *parts.anonymous;
  if (!parts.city) {
    return makeError("failed to load city data for " + std::string(address), ErrorKind::Invalid);
  }
  r.City = std::move(*parts.city);
  if (!parts.country) {
    return makeError("failed to load country data for " + std::string(address),
                     ErrorKind::Invalid);
  }
  r.Country = std::move(*parts.country);
  return r;
}

util::Status GeoIP::Lookup(std::string_view address) {
  std::unique_lock lock(mutex_);
  if (!db_) return makeError(std::string(kNoDatabase), ErrorKind::NotFound);
  const std::optional<net::Address> parsed = net::parseAddress(address);
  data_.IP = parsed ? parsed->text() : std::string();
  if (!parsed) {
    return makeError(std::string(address) + " is not a valid IP address", ErrorKind::Invalid);
  }
  Parts parts = lookupParts(*db_, *parsed);
  if (parts.anonymous) data_.Anonymous = *parts.anonymous;
  if (parts.city) data_.City = std::move(*parts.city);
  if (parts.country) data_.Country = std::move(*parts.country);
  return {};
}

record::GeoIP GeoIP::data() const {
  std::shared_lock lock(mutex_);
  return data_;
}

std::string GeoIP::toJSON() const {
  std::shared_lock lock(mutex_);
  return record::toJSON(data_);
}

}  // namespace doz::geoip

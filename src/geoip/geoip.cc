// The GeoIP record's operations: Load (download, verify, unpack, open, swap), Close and the
// two lookups, with the locking the header describes.
#include "geoip/geoip.h"

#include <maxminddb.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "geoip/download.h"
#include "geoip/lookup.h"
#include "geoip/unpack.h"
#include "net/address.h"
#include "util/os_error.h"

namespace doz::geoip {
namespace {

using util::ErrorKind;
using util::makeError;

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
  auto archive_bytes = downloadVerifiedArchive(options_.download_base);
  if (!archive_bytes) return archive_bytes.error();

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
    util::MutexLock lock(mutex_);
    previous = std::move(db_);
    db_ = std::move(db);
  }
  closeDatabase(previous);  // no lookup can hold it any more
  return {};
}

void GeoIP::Close() {
  util::MutexLock lock(mutex_);
  closeDatabase(db_);
}

util::Result<record::GeoIP> GeoIP::LookupIP(std::string_view address) {
  util::MutexLock lock(mutex_);
  record::GeoIP r;
  const std::optional<net::Address> parsed = net::parseAddress(address);
  if (!parsed) {
    return makeError(std::string(address) + " is not a valid IP address", ErrorKind::Invalid);
  }
  r.IP = parsed->text();
  if (!db_) return makeError(std::string(kNoDatabase), ErrorKind::NotFound);
  LookupParts parts = lookupParts(*db_, *parsed);
  if (parts.anonymous) r.Anonymous = *parts.anonymous;
  if (!parts.city) {
    return makeError("failed to load city data for " + std::string(address), ErrorKind::Invalid);
  }
  r.City = std::move(*parts.city);
  if (!parts.country) {
    return makeError("failed to load country data for " + std::string(address), ErrorKind::Invalid);
  }
  r.Country = std::move(*parts.country);
  return r;
}

util::Status GeoIP::Lookup(std::string_view address) {
  util::MutexLock lock(mutex_);
  if (!db_) return makeError(std::string(kNoDatabase), ErrorKind::NotFound);
  const std::optional<net::Address> parsed = net::parseAddress(address);
  data_.IP = parsed ? parsed->text() : std::string();
  if (!parsed) {
    return makeError(std::string(address) + " is not a valid IP address", ErrorKind::Invalid);
  }
  LookupParts parts = lookupParts(*db_, *parsed);
  if (parts.anonymous) data_.Anonymous = *parts.anonymous;
  if (parts.city) data_.City = std::move(*parts.city);
  if (parts.country) data_.Country = std::move(*parts.country);
  return {};
}

record::GeoIP GeoIP::data() const {
  util::MutexLock lock(mutex_);
  return data_;
}

std::string GeoIP::toJSON() const {
  util::MutexLock lock(mutex_);
  return record::toJSON(data_);
}

}  // namespace doz::geoip

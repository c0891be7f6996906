// Location lookups in a MaxMind GeoLite2 City database: download, checksum, unpacking and
// the lookups that fill `record::GeoIP`.
//
// Thread-safety: every operation may be called from any thread. `mutex_` is held
// exclusively by both lookups for their whole run, by Close, and by Load only while it
// swaps the database; download and unpacking run without it, so lookups go on with the old
// database meanwhile. Reading the record (data(), toJSON()) takes it too.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "record/geoip_record.h"
#include "util/mutex.h"
#include "util/result.h"

struct MMDB_s;

namespace doz::geoip {

// MaxMind's download service. The paths below are appended to it.
inline constexpr std::string_view kDefaultDownloadBase = "https://geolite.maxmind.com";
inline constexpr std::string_view kChecksumPath =
    "/download/geoip/database/GeoLite2-City.tar.gz.md5";
inline constexpr std::string_view kArchivePath = "/download/geoip/database/GeoLite2-City.tar.gz";
// The archive entry that holds the database: the first regular file whose name ends so.
inline constexpr std::string_view kDatabaseSuffix = "GeoLite2-City.mmdb";
inline constexpr std::string_view kTempDir = "/tmp";
inline constexpr std::string_view kTempPrefix = "geoip-mmdb-";

struct Options {
  // Scheme, host and optional port of the download service, without a trailing slash.
  std::string download_base = std::string(kDefaultDownloadBase);
  // Where the unpacked database is written before it is opened (and removed at once).
  std::string temp_dir = std::string(kTempDir);
};

class GeoIP {
 public:
  explicit GeoIP(Options options = {});
  ~GeoIP();  // closes the database
  GeoIP(const GeoIP&) = delete;
  GeoIP& operator=(const GeoIP&) = delete;

  // Downloads the checksum and the archive, checks that the checksum text equals the MD5
  // of the archive in lower-case hex exactly ("checksum mismatch: %s != %s", checksum
  // text then digest), unpacks the first entry ending in GeoLite2-City.mmdb into a
  // temporary file (removed before Load returns, whatever the outcome), opens it and makes
  // it this record's database, closing the previous one. An archive without such an entry
  // succeeds and keeps the previous database. Transfer, archive, file and database errors
  // are returned with their own texts. On any failure the previous database stays in use.
  // The HTTP status of the replies is not looked at.
  util::Status Load();

  // Closes the database; lookups fail until the next Load.
  void Close();

  // A new record for `address` (IPv4 or IPv6 text) filled from the database.
  // Errors: "%s is not a valid IP address", "failed to load city data for %s",
  // "failed to load country data for %s", and "no GeoIP database loaded" when there is
  // no database. An address absent from the database gives empty data, no error.
  util::Result<record::GeoIP> LookupIP(std::string_view address);

  // Fills this record with `address` and its data. Without a database it fails with "no
  // GeoIP database loaded" and changes nothing. An invalid address empties IP and fails
  // with "%s is not a valid IP address". Otherwise it succeeds: a failed city or country
  // lookup leaves that part as it was.
  util::Status Lookup(std::string_view address);

  // A copy of the record's data, and its JSON form.
  record::GeoIP data() const;
  std::string toJSON() const;

 private:
  const Options options_;
  mutable util::Mutex mutex_;
  std::unique_ptr<MMDB_s> db_ DOZ_GUARDED_BY(mutex_);  // null without a database
  record::GeoIP data_ DOZ_GUARDED_BY(mutex_);
};

}  // namespace doz::geoip

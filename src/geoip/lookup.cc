#include "geoip/lookup.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace doz::geoip {
namespace {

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
      case MMDB_DATA_TYPE_UINT16:
        v = d.uint16;
        break;
      case MMDB_DATA_TYPE_UINT32:
        v = d.uint32;
        break;
      case MMDB_DATA_TYPE_UINT64:
        v = d.uint64;
        break;
      case MMDB_DATA_TYPE_INT32:
        if (d.int32 < 0) return fail0();
        v = static_cast<uint64_t>(d.int32);
        break;
      default:
        return fail0();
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
  c.AccuracyRadius =
      static_cast<uint16_t>(d.unsignedNumber({"location", "accuracy_radius"}, 0xffff));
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

}  // namespace

LookupParts lookupParts(MMDB_s& db, const net::Address& address) {
  LookupParts parts;
  bool found = false;
  std::optional<MMDB_entry_s> entry = findEntry(db, address, found);
  if (!entry) return parts;
  MMDB_entry_s* e = found ? &*entry : nullptr;  // absent address: empty data
  if (supportsAnonymous(db)) parts.anonymous = decodeAnonymous(e);
  if (supportsCity(db)) {
    parts.city = decodeCity(e);
    parts.country = decodeCountry(e);
  }
  return parts;
}

}  // namespace doz::geoip

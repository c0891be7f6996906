// The location record of a client address, as filled from a MaxMind city database (the
// lookups live in geoip/). Plain data: copying it copies the values, never a database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_writer.h"

namespace doz::record {

struct Anonymous {
  bool IsAnonymous = false;
  bool IsAnonymousVPN = false;
  bool IsHostingProvider = false;
  bool IsPublicProxy = false;
  bool IsTorExitNode = false;
  bool operator==(const record::Anonymous&) const = default;
};

struct City {
  std::string Name;
  std::string Continent;
  std::string ContinentCode;
  std::string Country;
  std::string CountryCode;
  uint16_t AccuracyRadius = 0;
  double Latitude = 0;
  double Longitude = 0;
  uint64_t MetroCode = 0;
  std::string Timezone;
  std::string Postcode;
  std::string RegisteredCountry;
  std::string RegisteredCountryCode;
  std::string RepresentedCountry;
  std::string RepresentedCountryCode;
  std::string RepresentedCountryType;
  // Written as null until a city lookup fills it ([] for an address without any).
  std::optional<std::vector<std::string>> Subdivisions;
  bool IsAnonymousProxy = false;
  bool IsSatelliteProvider = false;
  bool operator==(const record::City&) const = default;
};

struct Country {
  std::string ContinentCode;
  std::string Continent;
  std::string CountryCode;
  std::string Country;
  std::string RegisteredCountryCode;
  std::string RegisteredCountry;
  std::string RepresentedCountryCode;
  std::string RepresentedCountryType;
  std::string RepresentedCountry;
  bool IsAnonymousProxy = false;
  bool IsSatelliteProvider = false;
  bool operator==(const record::Country&) const = default;
};

struct Domain {
  std::string Domain;
  bool operator==(const record::Domain&) const = default;
};

struct ISP {
  uint64_t AutonomousSystemNumber = 0;
  std::string AutonomousSystemOrganization;
  std::string ISP;
  std::string Organization;
  bool operator==(const record::ISP&) const = default;
};

struct GeoIP {
  // The looked-up address in its text form (dotted IPv4, compressed lower-case IPv6);
  // empty when there is none.
  std::string IP;
  record::Anonymous Anonymous;
  record::City City;
  record::Country Country;
  record::Domain Domain;
  record::ISP ISP;
  bool operator==(const record::GeoIP&) const = default;
};

// Writes the JSON form: keys in declared order, floating-point numbers in their shortest
// round-trip form. Cannot fail.
void writeJSON(util::JsonWriter& out, const GeoIP& geoip);
std::string toJSON(const GeoIP& geoip);

}  // namespace doz::record

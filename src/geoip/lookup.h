// Reading one address's data out of an open MaxMind DB. The caller holds whatever lock
// keeps `db` open for the call; the functions keep no state of their own.
#pragma once

#include <optional>

#include "net/address.h"
#include "record/geoip_record.h"

struct MMDB_s;

namespace doz::geoip {

// The parts of one lookup, each absent when its lookup failed (or when the database type
// does not hold it). An address absent from the database gives parts with empty data.
struct LookupParts {
  std::optional<record::Anonymous> anonymous;
  std::optional<record::City> city;
  std::optional<record::Country> country;
};

// Looks `address` up (IPv4 and IPv4-mapped addresses as IPv4) and decodes the anonymity
// flags (anonymous-IP databases only) and the city and country data (city, country and
// enterprise databases), place names in English.
LookupParts lookupParts(MMDB_s& db, const net::Address& address);

}  // namespace doz::geoip

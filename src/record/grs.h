// The network registry record: an address range with its registration data, and the
// organisation block it contains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/values.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace doz::record {

// The organisation that holds a registered range. It declares no keys of its own, so its
// JSON keys are the field names; the document-database keys are the lower-cased names.
struct Organization {
  std::string Name;
  std::string Type;
  std::optional<std::vector<std::string>> Address;  // one text per address line; null when absent
  std::string Phone;
  std::string Fax;
  std::string Email;
  std::string Organization;
  std::string AbuseEmail;
  std::string Source;

  bool operator==(const record::Organization&) const = default;
};

struct GRS {
  std::string ID;
  std::string Source;
  std::string IpFrom;
  std::string IpTo;
  std::optional<std::vector<uint8_t>> IpFromRaw;  // null when absent, else Base64
  std::optional<std::vector<uint8_t>> IpToRaw;
  std::string Description;
  std::string Country;
  std::string Status;
  std::string Cidr;
  int64_t NetMaskBits = 0;
  std::string Name;
  std::string Org;
  std::string ASN;
  Instant CreatedAt;
  Instant ModifiedAt;
  record::Organization Organization;

  bool operator==(const GRS&) const = default;
};

// Writes the JSON forms (keys in declared order, every key always present). Writing a GRS
// fails only when one of its times lies outside the years 0..9999; the writer must then
// be discarded.
void writeJSON(util::JsonWriter& out, const Organization& org);
[[nodiscard]] util::Status writeJSON(util::JsonWriter& out, const GRS& grs);
// The JSON document of one GRS.
util::Result<std::string> toJSON(const GRS& grs);

}  // namespace doz::record

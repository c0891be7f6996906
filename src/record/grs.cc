#include "record/grs.h"

namespace doz::record {
namespace {

void writeBytes(util::JsonWriter& out, const std::optional<std::vector<uint8_t>>& b) {
  if (b) {
    out.bytes(*b);
  } else {
    out.null();
  }
}

}  // namespace

void writeJSON(util::JsonWriter& out, const Organization& org) {
  out.beginObject();
  out.key("Name");
  out.string(org.Name);
  out.key("Type");
  out.string(org.Type);
  out.key("Address");
  if (org.Address) {
    out.beginArray();
    for (const auto& line : *org.Address) out.string(line);
    out.endArray();
  } else {
    out.null();
  }
  out.key("Phone");
  out.string(org.Phone);
  out.key("Fax");
  out.string(org.Fax);
  out.key("Email");
  out.string(org.Email);
  out.key("Organization");
  out.string(org.Organization);
  out.key("AbuseEmail");
  out.string(org.AbuseEmail);
  out.key("Source");
  out.string(org.Source);
  out.endObject();
}

util::Status writeJSON(util::JsonWriter& out, const GRS& grs) {
  out.beginObject();
  out.key("_id");
  out.string(grs.ID);
  out.key("source");
  out.string(grs.Source);
  out.key("ip_from");
  out.string(grs.IpFrom);
  out.key("ip_to");
  out.string(grs.IpTo);
  out.key("ip_from_raw");
  writeBytes(out, grs.IpFromRaw);
  out.key("ip_to_raw");
  writeBytes(out, grs.IpToRaw);
  out.key("description");
  out.string(grs.Description);
  out.key("country");
  out.string(grs.Country);
  out.key("status");
  out.string(grs.Status);
  out.key("cidr");
  out.string(grs.Cidr);
  out.key("netmask_bits");
  out.integer(grs.NetMaskBits);
  out.key("name");
  out.string(grs.Name);
  out.key("org");
  out.string(grs.Org);
  out.key("asn");
  out.string(grs.ASN);
  out.key("created_at");
  if (auto s = grs.CreatedAt.writeJSON(out); !s) return s;
  out.key("modified_at");
  if (auto s = grs.ModifiedAt.writeJSON(out); !s) return s;
  out.key("organization");
  writeJSON(out, grs.Organization);
  out.endObject();
  return {};
}

util::Result<std::string> toJSON(const GRS& grs) {
  util::JsonWriter out;
  if (auto s = writeJSON(out, grs); !s) return s.error();
  return out.take();
}

}  // namespace doz::record

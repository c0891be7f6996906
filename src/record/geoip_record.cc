#include "record/geoip_record.h"

namespace doz::record {
namespace {

void member(util::JsonWriter& out, std::string_view key, std::string_view value) {
  out.key(key);
  out.string(value);
}

void memberBool(util::JsonWriter& out, std::string_view key, bool value) {
  out.key(key);
  out.boolean(value);
}

void writeAnonymous(util::JsonWriter& out, const Anonymous& a) {
  out.beginObject();
  memberBool(out, "is_anonymous", a.IsAnonymous);
  memberBool(out, "is_anonymous_vpn", a.IsAnonymousVPN);
  memberBool(out, "is_hosting_provider", a.IsHostingProvider);
  memberBool(out, "is_public_proxy", a.IsPublicProxy);
  memberBool(out, "is_tor_exit_node", a.IsTorExitNode);
  out.endObject();
}

void writeCity(util::JsonWriter& out, const City& c) {
  out.beginObject();
  member(out, "name", c.Name);
  member(out, "continent", c.Continent);
  member(out, "continent_code", c.ContinentCode);
  member(out, "country", c.Country);
  member(out, "country_code", c.CountryCode);
  out.key("accuracy_radius");
  out.unsignedInteger(c.AccuracyRadius);
  out.key("latitude");
  out.number(c.Latitude);
  out.key("longitude");
  out.number(c.Longitude);
  out.key("metro_code");
  out.unsignedInteger(c.MetroCode);
  member(out, "timezone", c.Timezone);
  member(out, "postcode", c.Postcode);
  member(out, "registered_country", c.RegisteredCountry);
  member(out, "registered_country_code", c.RegisteredCountryCode);
  member(out, "represented_country", c.RepresentedCountry);
  member(out, "represented_country_code", c.RepresentedCountryCode);
  member(out, "represented_country_type", c.RepresentedCountryType);
  out.key("subdivisions");
  if (c.Subdivisions) {
    out.beginArray();
    for (const auto& s : *c.Subdivisions) out.string(s);
    out.endArray();
  } else {
    out.null();
  }
  memberBool(out, "is_anonymous_proxy", c.IsAnonymousProxy);
  memberBool(out, "is_satellite_provider", c.IsSatelliteProvider);
  out.endObject();
}

void writeCountry(util::JsonWriter& out, const Country& c) {
  out.beginObject();
  member(out, "continent_code", c.ContinentCode);
  member(out, "continent", c.Continent);
  member(out, "country_code", c.CountryCode);
  member(out, "country", c.Country);
  member(out, "registered_country_code", c.RegisteredCountryCode);
  member(out, "registered_country", c.RegisteredCountry);
  member(out, "represented_country_code", c.RepresentedCountryCode);
  member(out, "represented_country_type", c.RepresentedCountryType);
  member(out, "represented_country", c.RepresentedCountry);
  memberBool(out, "is_anonymous_proxy", c.IsAnonymousProxy);
  memberBool(out, "is_satellite_provider", c.IsSatelliteProvider);
  out.endObject();
}

}  // namespace

void writeJSON(util::JsonWriter& out, const GeoIP& g) {
  out.beginObject();
  member(out, "ip", g.IP);
  out.key("anonymous");
  writeAnonymous(out, g.Anonymous);
  out.key("city");
  writeCity(out, g.City);
  out.key("country");
  writeCountry(out, g.Country);
  out.key("domain");
  out.beginObject();
  member(out, "domain", g.Domain.Domain);
  out.endObject();
  out.key("isp");
  out.beginObject();
  out.key("autonomous_system_number");
  out.unsignedInteger(g.ISP.AutonomousSystemNumber);
  member(out, "autonomous_system_organization", g.ISP.AutonomousSystemOrganization);
  member(out, "isp", g.ISP.ISP);
  member(out, "organization", g.ISP.Organization);
  out.endObject();
  out.endObject();
}

std::string toJSON(const GeoIP& geoip) {
  util::JsonWriter out;
  writeJSON(out, geoip);
  return out.take();
}

}  // namespace doz::record

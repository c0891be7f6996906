// JSON forms of the record library's types, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "record/fingerprint.h"
#include "record/geoip_record.h"
#include "record/grs.h"
#include "record/request_data.h"

namespace doz::record {
namespace {

constexpr int64_t kNanos = 1700000000123456789;  // 2023-11-14T22:13:20.123456789Z

const std::string kEmptyOrganization =
    R"({"Name":"","Type":"","Address":null,"Phone":"","Fax":"","Email":"","Organization":"",)"
    R"("AbuseEmail":"","Source":""})";

const std::string kEmptyGRS =
    R"({"_id":"","source":"","ip_from":"","ip_to":"","ip_from_raw":null,"ip_to_raw":null,)"
    R"("description":"","country":"","status":"","cidr":"","netmask_bits":0,"name":"","org":"",)"
    R"("asn":"","created_at":"0001-01-01T00:00:00Z","modified_at":"0001-01-01T00:00:00Z",)"
    R"("organization":)" +
    kEmptyOrganization + "}";

const std::string kEmptyGeoIP =
    R"({"ip":"","anonymous":{"is_anonymous":false,"is_anonymous_vpn":false,)"
    R"("is_hosting_provider":false,"is_public_proxy":false,"is_tor_exit_node":false},)"
    R"("city":{"name":"","continent":"","continent_code":"","country":"","country_code":"",)"
    R"("accuracy_radius":0,"latitude":0,"longitude":0,"metro_code":0,"timezone":"",)"
    R"("postcode":"","registered_country":"","registered_country_code":"",)"
    R"("represented_country":"","represented_country_code":"","represented_country_type":"",)"
    R"("subdivisions":null,"is_anonymous_proxy":false,"is_satellite_provider":false},)"
    R"("country":{"continent_code":"","continent":"","country_code":"","country":"",)"
    R"("registered_country_code":"","registered_country":"","represented_country_code":"",)"
    R"("represented_country_type":"","represented_country":"","is_anonymous_proxy":false,)"
    R"("is_satellite_provider":false},"domain":{"domain":""},)"
    R"("isp":{"autonomous_system_number":0,"autonomous_system_organization":"","isp":"",)"
    R"("organization":""}})";

Fingerprint pageFingerprint(int32_t offset) {
  Fingerprint fp;
  fp.ClientID = "vex";
  fp.Remote = "192.0.2.10";
  fp.Url = "/index";
  fp.Fingerprint = "0123456789abcdef0123456789abcdef01234567";
  fp.CreatedAt = Instant::fromUnixNanos(kNanos, offset);
  fp.Source = "192.0.2.10";
  return fp;
}

TEST(FingerprintJSON, AbsentReferencesAndMapAreNullAndKeysKeepTheirHyphens) {
  auto json = toJSON(pageFingerprint(0));
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(*json, R"({"cid":"vex","remote":"192.0.2.10","url":"/index",)"
                   R"("fp":"0123456789abcdef0123456789abcdef01234567",)"
                   R"("created_at":"2023-11-14T22:13:20.123456789Z","source":"192.0.2.10",)"
                   R"("x-forwarded-for":"","x-real-ip":"","x-vex-ip":"","grs":null,"geoip":null,)"
                   R"("data":null,"b":false})");
}

TEST(FingerprintJSON, TimeKeepsItsZoneAndTrimsTrailingZeros) {
  struct Case {
    const char* name;
    int64_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {"one hour east", kNanos, 3600, R"("created_at":"2023-11-14T23:13:20.123456789+01:00")"},
      {"west with minutes", kNanos, -(3 * 3600 + 1800),
       R"("created_at":"2023-11-14T18:43:20.123456789-03:30")"},
      {"trailing zeros trimmed", 1700000000120000000, 0,
       R"("created_at":"2023-11-14T22:13:20.12Z")"},
      {"whole second has no fraction", 1700000000000000000, 0,
       R"("created_at":"2023-11-14T22:13:20Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fingerprint fp = pageFingerprint(c.offset);
    fp.CreatedAt = Instant::fromUnixNanos(c.nanos, c.offset);
    auto json = toJSON(fp);
    ASSERT_TRUE(json) << json.message();
    EXPECT_NE(json->find(c.want), std::string::npos) << *json;
  }
}

TEST(FingerprintJSON, YearOutsideZeroTo9999FailsTheEncoding) {
  Fingerprint fp = pageFingerprint(0);
  fp.CreatedAt = Instant{253402300800, 0, 0};  // 10000-01-01T00:00:00Z
  EXPECT_FALSE(toJSON(fp));
  fp.CreatedAt = Instant{253402300799, 0, 0};  // 9999-12-31T23:59:59Z
  EXPECT_TRUE(toJSON(fp));
  fp.CreatedAt = Instant{-62167219200 - 1, 0, 0};  // one second before year 0
  EXPECT_FALSE(toJSON(fp));
}

TEST(FingerprintJSON, PresentReferencesAndDataAreNestedObjects) {
  Fingerprint fp = pageFingerprint(0);
  fp.Grs = std::make_shared<GRS>();
  fp.GeoIP = std::make_shared<GeoIP>();
  fp.Data = std::map<std::string, std::string>{{"zeta", "1"}, {"alpha", R"(["x"])"}};
  fp.Bot = true;
  auto json = toJSON(fp);
  ASSERT_TRUE(json) << json.message();
  EXPECT_NE(json->find(R"("grs":)" + kEmptyGRS + R"(,"geoip":)" + kEmptyGeoIP +
                       R"(,"data":{"alpha":["x"],"zeta":1},"b":true})"),
            std::string::npos)
      << *json;
}

TEST(FingerprintJSON, TextIsEscapedForHtmlAndInvalidUtf8Replaced) {
  Fingerprint fp = pageFingerprint(0);
  fp.Url = "/a<b>&\"\\\n\xff";
  auto json = toJSON(fp);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("url":"/a\u003cb\u003e\u0026\"\\\n)"
                       "\xef\xbf\xbd\""),
            std::string::npos)
      << *json;
}

TEST(RequestDataJSON, EmptyRecordWritesEveryKeyButIdAndSortTime) {
  RequestData d;
  d.SortTime = Instant::fromUnixNanos(kNanos, 0);
  auto json = toJSON(d);
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(*json,
            R"({"connection":"","ip_dst":"","tcp_seq":0,"x_forwarded_for":"","x_real_ip":"",)"
            R"("origin":"","port_dst":0,"referer":"","x_requested_with":"","port_src":0,"url":"",)"
            R"("reverse":"","accept_encoding":"","accept_language":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","ip_src":"","method":"","user_agent":"",)"
            R"("accept":"","cookie":"","host":"","hostname":"","protocol":"","source":"",)"
            R"("via":"","data_raw":null,"weight":0,"grs":)" +
                kEmptyGRS + "}");
}

TEST(RequestDataJSON, IdComesFirstWhenSetAndNumbersAreUnsigned) {
  RequestData d;
  d.ID = "5f1e";
  d.TcpSeq = 4294967295u;
  d.Weight = 18446744073709551615u;
  d.DataRaw.emplace();
  auto json = toJSON(d);
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(json->rfind(R"({"_id":"5f1e","connection":"")", 0), 0u) << *json;
  EXPECT_NE(json->find(R"("tcp_seq":4294967295,)"), std::string::npos);
  EXPECT_NE(json->find(R"("data_raw":{},"weight":18446744073709551615,)"), std::string::npos);
}

TEST(GRSJSON, RawAddressesAreBase64AndOrganizationUsesFieldNames) {
  GRS g;
  g.ID = "r1";
  g.IpFrom = "192.0.2.1";
  g.IpFromRaw = std::vector<uint8_t>{192, 0, 2, 1};
  g.IpToRaw = std::vector<uint8_t>{};
  g.NetMaskBits = -1;
  g.Organization.Address = std::vector<std::string>{"1 Main St", "Springfield"};
  g.CreatedAt = Instant::fromUnixNanos(0, 0);
  auto json = toJSON(g);
  ASSERT_TRUE(json) << json.message();
  EXPECT_EQ(*json,
            R"({"_id":"r1","source":"","ip_from":"192.0.2.1","ip_to":"",)"
            R"("ip_from_raw":"wAACAQ==","ip_to_raw":"","description":"","country":"",)"
            R"("status":"","cidr":"","netmask_bits":-1,"name":"","org":"","asn":"",)"
            R"("created_at":"1970-01-01T00:00:00Z","modified_at":"0001-01-01T00:00:00Z",)"
            R"("organization":{"Name":"","Type":"","Address":["1 Main St","Springfield"],)"
            R"("Phone":"","Fax":"","Email":"","Organization":"","AbuseEmail":"","Source":""}})");
}

TEST(GeoIPJSON, EmptyRecordHasNullSubdivisionsAndFalseFlags) {
  EXPECT_EQ(toJSON(GeoIP{}), kEmptyGeoIP);
}

TEST(GeoIPJSON, FilledCityUsesShortestFloatsAndListsSubdivisions) {
  GeoIP g;
  g.IP = "192.0.2.10";
  g.City.Name = "Berlin";
  g.City.AccuracyRadius = 65535;
  g.City.Latitude = 52.5167;
  g.City.Longitude = -0.1;
  g.City.MetroCode = 807;
  g.City.Subdivisions = std::vector<std::string>{};
  std::string json = toJSON(g);
  EXPECT_EQ(json.rfind(R"({"ip":"192.0.2.10",)", 0), 0u);
  EXPECT_NE(json.find(R"({"name":"Berlin",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("accuracy_radius":65535,"latitude":52.5167,"longitude":-0.1,)"
                      R"("metro_code":807,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("subdivisions":[],)"), std::string::npos) << json;
}

}  // namespace
}  // namespace doz::record

#include "record/fingerprint.h"

namespace doz::record {

util::Status writeJSON(util::JsonWriter& out, const Fingerprint& fp) {
  out.beginObject();
  out.plainKey("cid");
  out.string(fp.ClientID);
  out.plainKey("remote");
  out.string(fp.Remote);
  out.plainKey("url");
  out.string(fp.Url);
  out.plainKey("fp");
  out.string(fp.Fingerprint);
  out.plainKey("created_at");
  if (auto s = fp.CreatedAt.writeJSON(out); !s) return s;
  out.plainKey("source");
  out.string(fp.Source);
  out.plainKey("x-forwarded-for");
  out.string(fp.XForwardedFor);
  out.plainKey("x-real-ip");
  out.string(fp.XRealIP);
  out.plainKey("x-vex-ip");
  out.string(fp.XVexIP);
  out.plainKey("grs");
  if (fp.Grs) {
    if (auto s = writeJSON(out, *fp.Grs); !s) return s;
  } else {
    out.null();
  }
  out.plainKey("geoip");
  if (fp.GeoIP) {
    writeJSON(out, *fp.GeoIP);
  } else {
    out.null();
  }
  out.plainKey("data");
  writeAnyMap(out, fp.Data);
  out.plainKey("b");
  out.boolean(fp.Bot);
  out.endObject();
  return {};
}

util::Result<std::string> toJSON(const Fingerprint& fp) {
  util::JsonWriter out;
  if (auto s = writeJSON(out, fp); !s) return s.error();
  return out.take();
}

}  // namespace doz::record

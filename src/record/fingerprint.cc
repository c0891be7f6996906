#include "record/fingerprint.h"

namespace doz::record {

util::Status writeJSON(util::JsonWriter& out, const Fingerprint& fp) {
  out.beginObject();
  out.key("cid");
  out.string(fp.ClientID);
  out.key("remote");
  out.string(fp.Remote);
  out.key("url");
  out.string(fp.Url);
  out.key("fp");
  out.string(fp.Fingerprint);
  out.key("created_at");
  if (auto s = fp.CreatedAt.writeJSON(out); !s) return s;
  out.key("source");
  out.string(fp.Source);
  out.key("x-forwarded-for");
  out.string(fp.XForwardedFor);
  out.key("x-real-ip");
  out.string(fp.XRealIP);
  out.key("x-vex-ip");
  out.string(fp.XVexIP);
  out.key("grs");
  if (fp.Grs) {
    if (auto s = writeJSON(out, *fp.Grs); !s) return s;
  } else {
    out.null();
  }
  out.key("geoip");
  if (fp.GeoIP) {
    writeJSON(out, *fp.GeoIP);
  } else {
    out.null();
  }
  out.key("data");
  writeAnyMap(out, fp.Data);
  out.key("b");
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

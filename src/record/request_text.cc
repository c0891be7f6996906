// The record's two text forms: the one-line protobuf text form of String() and the JSON form.
#include <cstdint>
#include <string>
#include <string_view>

#include "record/request.h"
#include "util/json_writer.h"

namespace doz::record {
namespace {

void appendTextString(std::string& out, std::string_view name, const std::string& s) {
  if (s.empty()) return;
  out.append(name);
  out.append(":\"");
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
          out.append(esc, sizeof esc);
        }
    }
  }
  out.append("\" ");
}

template <typename T>
void appendTextNumber(std::string& out, std::string_view name, T v) {
  if (v == 0) return;
  out.append(name);
  out.push_back(':');
  out.append(std::to_string(v));
  out.push_back(' ');
}

}  // namespace

std::string Request::String() const {
  std::string out;
  appendTextString(out, "Url", Url);
  appendTextString(out, "Reverse", Reverse);
  appendTextString(out, "IpSrc", IpSrc);
  appendTextString(out, "IpDst", IpDst);
  appendTextNumber(out, "PortSrc", PortSrc);
  appendTextNumber(out, "PortDst", PortDst);
  appendTextNumber(out, "TcpSeq", TcpSeq);
  appendTextNumber(out, "CreatedAt", CreatedAt);
  appendTextString(out, "XForwardedFor", XForwardedFor);
  appendTextString(out, "XRealIP", XRealIP);
  appendTextString(out, "Method", Method);
  appendTextString(out, "Origin", Origin);
  appendTextString(out, "Referer", Referer);
  appendTextString(out, "UserAgent", UserAgent);
  appendTextString(out, "Source", Source);
  appendTextString(out, "Host", Host);
  appendTextString(out, "Protocol", Protocol);
  appendTextString(out, "Connection", Connection);
  appendTextString(out, "XRequestedWith", XRequestedWith);
  appendTextString(out, "AcceptEncoding", AcceptEncoding);
  appendTextString(out, "AcceptLanguage", AcceptLanguage);
  appendTextString(out, "Accept", Accept);
  appendTextString(out, "Cookie", Cookie);
  appendTextString(out, "Via", Via);
  return out;
}

std::string toJSON(const Request& request) {
  util::JsonWriter w;
  w.beginObject();
  auto text = [&w](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    w.key(name);
    w.string(value);
  };
  auto number = [&w](std::string_view name, int64_t value) {
    if (value == 0) return;
    w.key(name);
    w.integer(value);
  };
  text("Url", request.Url);
  text("Reverse", request.Reverse);
  text("IpSrc", request.IpSrc);
  text("IpDst", request.IpDst);
  number("PortSrc", request.PortSrc);
  number("PortDst", request.PortDst);
  number("TcpSeq", request.TcpSeq);
  number("CreatedAt", request.CreatedAt);
  text("XForwardedFor", request.XForwardedFor);
  text("XRealIP", request.XRealIP);
  text("Method", request.Method);
  text("Origin", request.Origin);
  text("Referer", request.Referer);
  text("UserAgent", request.UserAgent);
  text("Source", request.Source);
  text("Host", request.Host);
  text("Protocol", request.Protocol);
  text("Connection", request.Connection);
  text("XRequestedWith", request.XRequestedWith);
  text("AcceptEncoding", request.AcceptEncoding);
  text("AcceptLanguage", request.AcceptLanguage);
  text("Accept", request.Accept);
  text("Cookie", request.Cookie);
  text("Via", request.Via);
  w.endObject();
  return w.take();
}

}  // namespace doz::record

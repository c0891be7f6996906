#include "capture/frame_decoder.h"

#include <cstddef>

namespace doz::capture {
namespace {

using Bytes = std::span<const uint8_t>;

// IP-in-IP levels followed before giving up (each level consumes at least 20 bytes, so
// this only bounds the work on crafted frames).
constexpr int kMaxIPNesting = 4;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr uint16_t kEtherPPPoESession = 0x8864;
constexpr uint16_t kEtherMPLSUnicast = 0x8847;
constexpr uint16_t kEtherMPLSMulticast = 0x8848;

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoIPv4 = 4;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoIPv6 = 41;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoFragment = 44;
constexpr uint8_t kProtoAH = 51;
constexpr uint8_t kProtoDestOpts = 60;
constexpr uint8_t kProtoMobility = 135;
constexpr uint8_t kProtoHIP = 139;
constexpr uint8_t kProtoShim6 = 140;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

class Decoder {
 public:
  DecodedFrame decode(uint32_t link, Bytes frame) {
    switch (link) {
      case link_type::kNull:
      case link_type::kLoop:
        loopback(frame);
        break;
      case link_type::kEthernet:
        ethernet(frame);
        break;
      case link_type::kPPP:
        ppp(frame);
        break;
      case link_type::kFDDI:
        if (frame.size() >= 13) llc(frame.subspan(13));
        break;
      case link_type::kRawDLT:
      case link_type::kRaw:
        ipByVersion(frame);
        break;
      case link_type::kIEEE80211:
        ieee80211(frame);
        break;
      case link_type::kLinuxSLL:
        linuxSLL(frame);
        break;
      case link_type::kPFLog:
        pflog(frame);
        break;
      case link_type::kPrism:
        prism(frame);
        break;
      case link_type::kRadiotap:
        radiotap(frame);
        break;
      default:  // USB and everything else carry no IP for us
        break;
    }
    if (out_.ip_src.empty() && !v6_src_.empty()) {
      out_.ip_src = v6_src_;
      out_.ip_dst = v6_dst_;
    }
    return out_;
  }

 private:
  void loopback(Bytes d) {
    if (d.size() < 4) return;
    // The null header is in the capturing host's byte order; accept either.
    uint32_t family = le32(d.data());
    if (family > 0xFFFF) family = be32(d.data());
    ipByFamily(family, d.subspan(4));
  }

  void ipByFamily(uint32_t family, Bytes d) {
    switch (family) {
      case 2:
        ipv4(d);
        break;
      case 10:  // Linux
      case 24:  // OpenBSD, NetBSD
      case 28:  // FreeBSD
      case 30:  // Darwin
        ipv6(d);
        break;
      default:
        break;
    }
  }

  void ethernet(Bytes d) {
    if (d.size() < 14) return;
    uint16_t type = be16(d.data() + 12);
    if (type >= 0x0600) {
      etherType(type, d.subspan(14));
    } else if (type <= 1500) {
      Bytes body = d.subspan(14);
      if (type < body.size()) body = body.first(type);
      llc(body);
    }
  }

  void etherType(uint16_t type, Bytes d) {
    // Tags are peeled in a loop: each consumes four bytes, so any number terminates.
    while (type == kEtherVLAN || type == kEtherQinQ || type == kEtherQinQOld) {
      if (d.size() < 4) return;
      type = be16(d.data() + 2);
      d = d.subspan(4);
    }
    switch (type) {
      case kEtherIPv4:
        ipv4(d);
        break;
      case kEtherIPv6:
        ipv6(d);
        break;
      case kEtherPPPoESession: {
        if (d.size() < 6) return;
        Bytes body = d.subspan(6);
        size_t length = be16(d.data() + 4);
        if (length < body.size()) body = body.first(length);
        pppProtocol(body);
        break;
      }
      case kEtherMPLSUnicast:
      case kEtherMPLSMulticast:
        while (d.size() >= 4) {
          bool bottom = (d[2] & 0x01) != 0;
          d = d.subspan(4);
          if (bottom) {
            ipByVersion(d);
            return;
          }
        }
        break;
      default:
        break;
    }
  }

  // 802.2 LLC, with SNAP carrying an EtherType.
  void llc(Bytes d) {
    if (d.size() < 3) return;
    const bool unnumbered = (d[2] & 0x03) == 0x03;
    const size_t head = unnumbered ? 3 : 4;
    if (d[0] != 0xAA || d[1] != 0xAA || d.size() < head + 5) return;
    Bytes snap = d.subspan(head);
    etherType(be16(snap.data() + 3), snap.subspan(5));
  }

  void ppp(Bytes d) {
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0x03) d = d.subspan(2);
    pppProtocol(d);
  }

  void pppProtocol(Bytes d) {
    if (d.empty()) return;
    uint16_t protocol;
    if (d[0] & 0x01) {  // compressed to one byte
      protocol = d[0];
      d = d.subspan(1);
    } else {
      if (d.size() < 2) return;
      protocol = be16(d.data());
      d = d.subspan(2);
    }
    if (protocol == 0x0021) ipv4(d);
    if (protocol == 0x0057) ipv6(d);
  }

  void linuxSLL(Bytes d) {
    if (d.size() < 16) return;
    constexpr uint16_t kARPHRDNetlink = 824;
    if (be16(d.data() + 2) == kARPHRDNetlink) return;
    uint16_t protocol = be16(d.data() + 14);
    if (protocol == 0x0004) {
      llc(d.subspan(16));
    } else {
      etherType(protocol, d.subspan(16));
    }
  }

  void pflog(Bytes d) {
    if (d.size() < 2) return;
    size_t length = (size_t{d[0]} + 3) & ~size_t{3};
    if (length < 4 || length > d.size()) return;
    ipByFamily(d[1], d.subspan(length));
  }

  void radiotap(Bytes d) {
    if (d.size() < 8 || d[0] != 0) return;
    size_t length = le16(d.data() + 2);
    if (length < 8 || length > d.size()) return;
    ieee80211(d.subspan(length));
  }

  void prism(Bytes d) {
    if (d.size() < 8) return;
    size_t length;
    if ((be32(d.data()) & 0xFFFFFFF0u) == 0x80211000u) {
      length = be32(d.data() + 4);  // AVS
    } else {
      length = le32(d.data() + 4);  // Prism message length
    }
    if (length < 8 || length > d.size()) return;
    ieee80211(d.subspan(length));
  }

  void ieee80211(Bytes d) {
    if (d.size() < 24) return;
    const uint8_t fc0 = d[0];
    const uint8_t fc1 = d[1];
    const unsigned type = (fc0 >> 2) & 0x03;
    const unsigned subtype = fc0 >> 4;
    if (type != 2) return;       // not a data frame
    if (subtype & 0x04) return;  // null-data subtypes carry no body
    if (fc1 & 0x40) return;      // protected: the body is encrypted
    size_t head = 24;
    if ((fc1 & 0x03) == 0x03) head += 6;  // four addresses
    if (subtype & 0x08) {                 // QoS data
      head += 2;
      if (fc1 & 0x80) head += 4;  // HT control
    }
    if (d.size() < head) return;
    llc(d.subspan(head));
  }

  void ipByVersion(Bytes d) {
    if (d.empty()) return;
    switch (d[0] >> 4) {
      case 4:
        ipv4(d);
        break;
      case 6:
        ipv6(d);
        break;
      default:
        break;
    }
  }

  void ipv4(Bytes d) {
    if (++nesting_ > kMaxIPNesting) return;
    if (d.size() < 20 || (d[0] >> 4) != 4) return;
    const size_t header = size_t{d[0] & 0x0Fu} * 4;
    if (header < 20 || header > d.size()) return;
    size_t total = be16(d.data() + 2);
    if (total == 0) total = d.size();  // segmentation offload leaves it unset
    if (total < header) return;
    if (total < d.size()) d = d.first(total);
    if (!ip_seen_) {
      ip_seen_ = true;
      missing_ = total - d.size();
    }
    if (out_.ip_src.empty()) {
      out_.ip_src = d.subspan(12, 4);
      out_.ip_dst = d.subspan(16, 4);
    }
    const uint16_t fragment = be16(d.data() + 6);
    if (fragment & 0x3FFF) return;  // more-fragments flag or a non-zero offset
    nextProtocol(d[9], d.subspan(header));
  }

  void ipv6(Bytes d) {
    if (++nesting_ > kMaxIPNesting) return;
    if (d.size() < 40 || (d[0] >> 4) != 6) return;
    const size_t payload = be16(d.data() + 4);
    if (payload != 0 && 40 + payload < d.size()) d = d.first(40 + payload);
    if (!ip_seen_) {
      ip_seen_ = true;
      if (payload != 0 && 40 + payload > d.size()) missing_ = 40 + payload - d.size();
    }
    if (v6_src_.empty()) {
      v6_src_ = d.subspan(8, 16);
      v6_dst_ = d.subspan(24, 16);
    }
    uint8_t next = d[6];
    d = d.subspan(40);
    for (;;) {
      size_t length;
      switch (next) {
        case kProtoHopByHop:
        case kProtoRouting:
        case kProtoDestOpts:
        case kProtoMobility:
        case kProtoHIP:
        case kProtoShim6:
          if (d.size() < 2) return;
          length = (size_t{d[1]} + 1) * 8;
          break;
        case kProtoAH:
          if (d.size() < 2) return;
          length = (size_t{d[1]} + 2) * 4;
          break;
        case kProtoFragment:
          if (d.size() < 8) return;
          // A fragment other than a whole ("atomic") one is not reassembled.
          if ((be16(d.data() + 2) & 0xFFF9) != 0) return;
          length = 8;
          break;
        default:
          nextProtocol(next, d);
          return;
      }
      if (length > d.size()) return;
      next = d[0];
      d = d.subspan(length);
    }
  }

  void nextProtocol(uint8_t protocol, Bytes d) {
    switch (protocol) {
      case kProtoTCP:
        tcp(d);
        break;
      case kProtoIPv4:
        ipv4(d);
        break;
      case kProtoIPv6:
        ipv6(d);
        break;
      default:
        break;
    }
  }

  void tcp(Bytes d) {
    if (d.size() < 20) return;
    const size_t header = static_cast<size_t>(d[12] >> 4) * 4;
    if (header < 20 || header > d.size()) return;
    out_.has_tcp = true;
    out_.port_src = be16(d.data());
    out_.port_dst = be16(d.data() + 2);
    out_.seq = be32(d.data() + 4);
    out_.tcp_flags = d[13];
    out_.payload = d.subspan(header);
    out_.payload_missing = static_cast<uint32_t>(missing_);
  }

  DecodedFrame out_;
  Bytes v6_src_;
  Bytes v6_dst_;
  int nesting_ = 0;
  bool ip_seen_ = false;  // the outermost IP layer was read
  size_t missing_ = 0;    // what its length counts beyond the captured bytes
};

}  // namespace

DecodedFrame decodeFrame(uint32_t link_type, std::span<const uint8_t> frame) {
  return Decoder().decode(link_type, frame);
}

}  // namespace doz::capture

// Frame decoding and the whole per-packet path over arbitrary bytes: the first byte picks
// the link type (and, in its high bits, the extractor), the rest is the captured frame.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/frame_decoder.h"
#include "capture/packet_path.h"
#include "net/ip_checker.h"
#include "settings/config.h"
#include "support/source_harness.h"
#include "util/log.h"

namespace {

constexpr uint32_t kLinks[] = {
    doz::capture::link_type::kNull,     doz::capture::link_type::kEthernet,
    doz::capture::link_type::kPPP,      doz::capture::link_type::kFDDI,
    doz::capture::link_type::kRaw,      doz::capture::link_type::kIEEE80211,
    doz::capture::link_type::kLoop,     doz::capture::link_type::kLinuxSLL,
    doz::capture::link_type::kPFLog,    doz::capture::link_type::kPrism,
    doz::capture::link_type::kRadiotap, doz::capture::link_type::kUSB,
};
constexpr size_t kLinkCount = sizeof kLinks / sizeof kLinks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const doz::net::IP checker = doz::net::IP::NewIP();
  static const bool quiet = [] {
    doz::util::setLogSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint32_t link = kLinks[data[0] % kLinkCount];
  static const char* const kProtocols[] = {"http", "ajp13", "none"};
  doz::settings::Config config;
  config.Protocol = kProtocols[(data[0] / kLinkCount) % 3];
  config.UseXForwardedAsSource = (data[0] & 0x80) != 0;
  config.Trace = true;

  // An exact-size copy, so a sanitizer sees any read past the frame.
  std::vector<uint8_t> frame(data + 1, data + size);
  const doz::capture::DecodedFrame decoded = doz::capture::decodeFrame(link, frame);
  std::atomic<uint64_t> count{0};
  const doz::test::CallbackContext ctx{
      config, [](doz::record::Request&&) {}, {},
      count,  doz::util::realClock(),        doz::util::processRandom()};
  const doz::capture::PacketEnv env{ctx, checker};
  doz::capture::processPacket(env, decoded, 0);
  return 0;
}

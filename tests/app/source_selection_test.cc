#include "app/source_selection.h"

#include <gtest/gtest.h>

#include <functional>

namespace doz::app {
namespace {

TEST(SourceSelection, FirstRowWhoseConditionHoldsWins) {
  struct Case {
    const char* name;
    std::function<void(settings::Config&)> set;
    SourceKind expected;
  };
  const Case cases[] = {
      {"nothing set", [](settings::Config&) {}, SourceKind::None},
      {"capture file alone", [](settings::Config& c) { c.PcapFile = "x.pcap"; },
       SourceKind::PcapFile},
      {"capture file wins over live capture",
       [](settings::Config& c) {
         c.PcapFile = "x.pcap";
         c.Live = true;
       },
       SourceKind::PcapFile},
      {"capture file wins over nginx tail",
       [](settings::Config& c) {
         c.PcapFile = "x.pcap";
         c.NginxLog = "access.log";
         c.NginxLogFormat = "$remote_addr";
       },
       SourceKind::PcapFile},
      {"Apache tail wins over the capture file",
       [](settings::Config& c) {
         c.ApacheLog = "access.log";
         c.PcapFile = "x.pcap";
       },
       SourceKind::ApacheTail},
      {"nginx replay wins over the capture file",
       [](settings::Config& c) {
         c.NginxReplay = "access.log";
         c.PcapFile = "x.pcap";
       },
       SourceKind::NginxReplay},
      {"request list wins over everything",
       [](settings::Config& c) {
         c.RequestsFile = "requests.txt";
         c.PcapFile = "x.pcap";
         c.Live = true;
       },
       SourceKind::RequestList},
      {"live capture without a file", [](settings::Config& c) { c.Live = true; }, SourceKind::Live},
      {"nginx tail needs a format", [](settings::Config& c) { c.NginxLog = "access.log"; },
       SourceKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config config;
    c.set(config);
    EXPECT_EQ(chooseSource(config), c.expected) << sourceName(chooseSource(config));
  }
}

}  // namespace
}  // namespace doz::app

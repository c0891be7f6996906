#include "app/source_selection.h"

#include <gtest/gtest.h>

#include <functional>

#include "settings/config.h"

namespace doz::app {
namespace {

using settings::Config;

struct Case {
  const char* name;
  std::function<void(Config&)> set;
  SourceKind expected;
};

TEST(ChooseSource, FollowsTheFixedOrderOfPrecedence) {
  const Case cases[] = {
      {"defaults choose nothing", [](Config&) {}, SourceKind::None},
      {"request list alone", [](Config& c) { c.RequestsFile = "list.txt"; },
       SourceKind::RequestList},
      {"request list wins over every other source",
       [](Config& c) {
         c.RequestsFile = "list.txt";
         c.ApacheReplay = "a.log";
         c.NginxReplay = "n.log";
         c.ApacheLog = "a.log";
         c.Live = true;
         c.NginxLog = "n.log";
         c.NginxLogFormat = "$remote_addr";
       },
       SourceKind::RequestList},
      {"Apache replay wins over nginx replay",
       [](Config& c) {
         c.ApacheReplay = "a.log";
         c.NginxReplay = "n.log";
       },
       SourceKind::ApacheReplay},
      {"nginx replay wins over Apache tail",
       [](Config& c) {
         c.NginxReplay = "n.log";
         c.ApacheLog = "a.log";
       },
       SourceKind::NginxReplay},
      {"nginx replay needs no format", [](Config& c) { c.NginxReplay = "n.log"; },
       SourceKind::NginxReplay},
      {"Apache tail wins over live capture",
       [](Config& c) {
         c.ApacheLog = "a.log";
         c.Live = true;
       },
       SourceKind::ApacheFollow},
      {"live capture wins over nginx tail",
       [](Config& c) {
         c.Live = true;
         c.NginxLog = "n.log";
         c.NginxLogFormat = "$remote_addr";
       },
       SourceKind::Live},
      {"nginx tail with its format",
       [](Config& c) {
         c.NginxLog = "n.log";
         c.NginxLogFormat = "$remote_addr";
       },
       SourceKind::NginxFollow},
      {"nginx tail without a format is no source", [](Config& c) { c.NginxLog = "n.log"; },
       SourceKind::None},
      {"a format alone is no source", [](Config& c) { c.NginxLogFormat = "$remote_addr"; },
       SourceKind::None},
      {"capture settings without -live are no source",
       [](Config& c) {
         c.Interface = "lo";
         c.Filter = "tcp port 80";
       },
       SourceKind::None},
      {"capture file alone", [](Config& c) { c.PcapFile = "x.pcap"; }, SourceKind::PcapFile},
      {"capture file wins over live capture and nginx tail",
       [](Config& c) {
         c.PcapFile = "x.pcap";
         c.Live = true;
         c.NginxLog = "n.log";
         c.NginxLogFormat = "$remote_addr";
       },
       SourceKind::PcapFile},
      {"Apache tail wins over the capture file",
       [](Config& c) {
         c.ApacheLog = "a.log";
         c.PcapFile = "x.pcap";
       },
       SourceKind::ApacheFollow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    EXPECT_EQ(chooseSource(config), c.expected) << sourceName(chooseSource(config));
  }
}

}  // namespace
}  // namespace doz::app

// The schema of the record as its peers receive it: request.proto as compiled into this
// program, serialised and gzip-compressed.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record/request.h"
#include "request.pb.h"

namespace doz::record {
namespace {

std::vector<uint8_t> gzip(const std::string& data) {
  z_stream z{};
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::pair<std::vector<uint8_t>, std::vector<int>> Request::Descriptor() {
  // Built once from the schema compiled into this program (request.proto), so the two can
  // never disagree.
  static const std::vector<uint8_t> compressed = [] {
    google::protobuf::FileDescriptorProto file;
    data::Request::descriptor()->file()->CopyTo(&file);
    return gzip(file.SerializeAsString());
  }();
  return {compressed, {0}};
}

}  // namespace doz::record

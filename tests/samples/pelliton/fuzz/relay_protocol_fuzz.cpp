// libFuzzer target for the parsers that read server bytes: the UDP-over-TCP frame cutter and the
// CONNECT/ASSOCIATE reply parser. Invariants: the cutter gives the same frames whether the stream
// comes whole or in two blocks, every frame lies inside what was fed, and the reply parser never
// claims more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "relay_protocol.h"

namespace {
std::vector<std::vector<uint8_t>> cut(const uint8_t* data, size_t size, size_t split, bool& ok) {
  relay_proto::frame_cutter cutter;
  std::vector<std::vector<uint8_t>> frames;
  auto on_frame = [&](const relay_proto::udp_frame& f) {
    if (f.length < relay_proto::kFrameHeaderSize || f.payload_len != f.length - relay_proto::kFrameHeaderSize) abort();
    frames.emplace_back(f.payload - relay_proto::kFrameHeaderSize, f.payload + f.payload_len);
  };
  ok = cutter.feed(data, split, on_frame);
  ok = cutter.feed(data + split, size - split, on_frame) && ok;
  return frames;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % (size + 1);
  bool ok_whole, ok_split;
  auto whole = cut(data, size, size, ok_whole);
  auto parts = cut(data, size, split, ok_split);
  if (ok_whole != ok_split || (ok_whole && whole != parts)) abort();
  size_t total = 0;
  for (auto& f : whole) total += f.size();
  if (total > size) abort();

  relay_proto::socks_reply reply;
  auto status = relay_proto::parse_reply(data, size, data[0], reply);
  if (status == relay_proto::reply_status::complete &&
      (reply.length > size || reply.length < 7 || reply.length > 262 ||
       reply.length != relay_proto::reply_length(reply.atyp, static_cast<uint8_t>(data[4] ^ data[0]))))
    abort();
  if (status == relay_proto::reply_status::bad_type &&
      relay_proto::reply_length(static_cast<uint8_t>(data[3] ^ data[0])) != 0)
    abort();
  if (status == relay_proto::reply_status::too_short && size >= 5) abort();
  return 0;
}

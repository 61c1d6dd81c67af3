#include "ping_reply.h"

#include <cstring>

uint16_t internet_checksum(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(p[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool ping_is_echo_request(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < kPingMinLength) return false;
  if (packet[0] != 0x45) return false;  // IPv4, 20-byte header
  if (packet[9] != 1) return false;     // ICMP
  if (packet[kPingIpHeaderLength] != 8) return false;  // echo request
  return true;
}

namespace {
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
}  // namespace

bool ping_make_reply(uint8_t* packet, size_t length) {
  if (!ping_is_echo_request(packet, length)) return false;
  uint8_t source[4];
  std::memcpy(source, packet + 12, 4);
  std::memmove(packet + 12, packet + 16, 4);
  std::memcpy(packet + 16, source, 4);
  put16(packet + 10, 0);
  put16(packet + 10, internet_checksum(packet, kPingIpHeaderLength));
  uint8_t* icmp = packet + kPingIpHeaderLength;
  icmp[0] = 0;  // echo reply
  put16(icmp + 2, 0);
  put16(icmp + 2, internet_checksum(icmp, length - kPingIpHeaderLength));
  return true;
}

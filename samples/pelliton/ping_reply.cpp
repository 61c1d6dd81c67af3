#include "ping_reply.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "server_mgr.h"
#include "ustd/logger.h"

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

namespace {
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

uint64_t ping_next_timer_id() {
  static std::atomic<uint64_t> counter{0xFFFFFFFFull};
  return counter.fetch_add(1) + 1;
}

void ping_answer(ping_task& task, uint32_t delay_ms, int64_t start_ns) {
  if (task.answered.exchange(true)) return;
  uint8_t* packet = task.data.data();
  if (!ping_make_reply(packet, task.data.size())) return;
  long long elapsed_ms = static_cast<long long>((steady_ns() - start_ns) / 1000000);
  // The reply's source is the pinged host.
  LOG_WRITE(LOG_LEVEL_INFO, "ping_ack ip:%d:%d:%d:%d delay:%dms ping:%lldms", packet[12], packet[13], packet[14],
            packet[15], static_cast<int>(delay_ms), elapsed_ms);
  nfapi::nf_ipPostReceive(reinterpret_cast<const char*>(packet), static_cast<int>(task.data.size()),
                          task.has_options ? &task.options : nullptr);
}

bool server_mgr::process_ping(const uint8_t* packet, int length, uint32_t delay_ms,
                              const nfapi::NF_IP_PACKET_OPTIONS* options) {
  if (length <= 0 || delay_ms == 0 || m_stopped.load()) return false;
  if (!ping_is_echo_request(packet, static_cast<size_t>(length))) return false;
  auto task = std::make_shared<ping_task>();
  task->data.assign(packet, packet + length);
  if (options) {
    task->has_options = true;
    task->options = *options;
  }
  const int64_t start = steady_ns();
  const uint64_t id = ping_next_timer_id();
  // The timer list belongs to m_dns_tasks, which uninit stops before the manager goes away.
  m_dns_tasks.add_timer(id, delay_ms, [this, task, delay_ms, start](unsigned long long own_id) {
    m_dns_tasks.remove_timer(own_id);
    ping_answer(*task, delay_ms, start);
  });
  return true;
}

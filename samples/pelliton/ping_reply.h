// Echo replies built from intercepted ICMP echo requests. The server manager keeps a copy of each
// request a redirected game sends and, after the configured delay, turns the copy into the reply
// of the pinged host and injects it inbound, so the delay is the latency the game measures.
//
//   if (ping_is_echo_request(packet, length)) { copy = packet; ...; ping_make_reply(copy, length); }
//
// Only IPv4 packets with a 20-byte header and a whole ICMP echo header (28 bytes at least) qualify;
// anything else is left for the caller to pass on unchanged.
//
// Thread-safety: pure functions on the caller's buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nfapi_post.h"

constexpr size_t kPingIpHeaderLength = 20;
constexpr size_t kPingMinLength = kPingIpHeaderLength + 8;  // IP header + ICMP echo header

// The Internet checksum (RFC 1071) of `length` bytes: the ones' complement of the ones'
// complement sum of 16-bit big-endian words, an odd last byte padded with zero. Returned in host
// order; store it big-endian.
uint16_t internet_checksum(const void* data, size_t length);

// True for an IPv4 ICMP echo request (type 8) with a 20-byte header, at least kPingMinLength
// bytes long, and no longer than its buffer says.
bool ping_is_echo_request(const uint8_t* packet, size_t length);

// Turns an echo request into its reply in place: addresses swapped, ICMP type 0, both checksums
// recomputed; every other byte stays. False, and the packet untouched, when it is not an echo
// request in the sense of ping_is_echo_request.
bool ping_make_reply(uint8_t* packet, size_t length);

// One intercepted echo request waiting for its reply timer: a copy of the whole packet and of its
// options, given back unchanged on injection. Shared by server_mgr::process_ping and the timer.
struct ping_task {
  std::vector<uint8_t> data;
  bool has_options = false;
  nfapi::NF_IP_PACKET_OPTIONS options{};
  std::atomic<bool> answered{false};  // the reply goes out once even if the timer fires again
};

// Timer ids of the replies: process-wide, one per request, counting up from 2^32 so that they never
// meet the DNS queries' timers (from 2^63 up) on the same timer list. Any thread.
uint64_t ping_next_timer_id();

// Turns the task's packet into the reply, logs "ping_ack ip:a:b:c:d delay:<delay>ms ping:<elapsed>ms"
// and injects it with nf_ipPostReceive. `start_ns` is the steady clock at interception. Runs once
// per task; later calls do nothing.
void ping_answer(ping_task& task, uint32_t delay_ms, int64_t start_ns);

// The hash of every table keyed by what the network brings (addresses and names out of DNS
// answers, names a program asks for): SipHash-1-3 under a 128-bit key drawn from the OS random
// source once per process. The standard library's hashes are public (an IPv4 address hashes to
// itself), so a sender who knows a table's bucket count can pick keys that all land in one bucket
// and make every look-up walk them; under a secret key no sender can tell which keys meet.
//
//   std::unordered_map<uint32_t, entry, keyed_hash> by_address;
//   std::unordered_map<std::string, record, keyed_hash> by_name;
//
// table_shape tells how a table's keys are spread (tests and the benchmark read it).
//
// Thread-safety: keyed_hash may be used from any thread; the key is made on first use.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// SipHash-1-3 of the bytes under the process's key.
uint64_t keyed_hash_bytes(const void* data, size_t length) noexcept;

struct keyed_hash {
  size_t operator()(uint32_t value) const noexcept { return keyed_hash_bytes(&value, sizeof value); }
  size_t operator()(uint64_t value) const noexcept { return keyed_hash_bytes(&value, sizeof value); }
  size_t operator()(const std::string& text) const noexcept { return keyed_hash_bytes(text.data(), text.size()); }
};

// Entries, buckets and the entries of the fullest bucket of an unordered container.
struct table_shape {
  size_t size = 0;
  size_t buckets = 0;
  size_t longest = 0;
};

template <typename Table>
table_shape shape_of(const Table& table) {
  table_shape s;
  s.size = table.size();
  s.buckets = table.bucket_count();
  for (size_t i = 0; i < s.buckets; ++i) s.longest = std::max(s.longest, table.bucket_size(i));
  return s;
}

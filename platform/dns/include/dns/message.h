// dns::message: a small RFC 1035 message codec, used by the redirect library to read the DNS
// queries and answers of redirected processes, answer them locally, and write them back.
//
//   dns::message m = dns::message::decode(data, size);   // throws dns::error on malformed input
//   if (!m.is_response() && m.questions[0].type == dns::type_a) {
//     m.set_response(true);
//     m.add_answer(dns::resource::a(m.questions[0].name, 600, address_in_network_order));
//   }
//   std::vector<uint8_t> out(dns::max_message_size);
//   out.resize(m.encode(out.data(), out.size()));       // throws dns::error (limits, no room)
//
// Names are kept as dotted text without the final dot ("" is the root). Compression pointers are
// expanded when decoding, also inside the record data of the types that carry names (CNAME, NS,
// PTR, MX, SOA), so a decoded message can be encoded again on its own; a pointer must point
// backwards, which rules out loops, and a name may follow at most 128 pointers (one per label of
// the longest name and one more), so a chain of pointers cannot make decoding slow. Encoding
// compresses question and owner names.
//
// Thread-safety: a message is a plain value; distinct messages may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dns {

// Malformed input when decoding; a label over 63 bytes, a name over 255 bytes on the wire, or a
// buffer too small when encoding.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest message a length field of DNS can carry (over TCP; a UDP datagram carries up to
// 65507 bytes of it): the encoder never writes more than this.
constexpr size_t max_message_size = 65535;

enum : uint16_t {
  type_a = 1,
  type_ns = 2,
  type_cname = 5,
  type_soa = 6,
  type_ptr = 12,
  type_mx = 15,
  type_txt = 16,
  type_aaaa = 28,
  type_opt = 41,  // EDNS0 pseudo-record (RFC 6891): root name, class = the sender's UDP size
};
enum : uint16_t { class_in = 1 };

struct question {
  std::string name;
  uint16_t type = type_a;
  uint16_t cls = class_in;
};

struct resource {
  std::string name;
  uint16_t type = type_a;
  uint16_t cls = class_in;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;  // record data, names inside it uncompressed

  // An A record; `address` is the IPv4 address in network byte order (as in in_addr.s_addr).
  static resource a(const std::string& name, uint32_t ttl, uint32_t address);
  // A CNAME record pointing at `target`; throws dns::error when `target` breaks the name limits.
  static resource cname(const std::string& name, uint32_t ttl, const std::string& target);

  // The address of an A record in network byte order; false when this is not a 4-byte A record.
  bool a_address(uint32_t& address) const;
  // The target of a CNAME, NS or PTR record; empty for other types.
  std::string target() const;
  // "name ttl CLASS TYPE data", as the log lines show it.
  std::string to_string() const;
};

class message {
 public:
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, rcode as on the wire
  std::vector<question> questions;
  std::vector<resource> answers;
  std::vector<resource> authorities;
  std::vector<resource> additionals;

  // Decodes one datagram; throws dns::error when it is truncated or malformed. Bytes after the
  // last record are ignored.
  static message decode(const void* data, size_t size);

  bool is_response() const { return (flags & 0x8000) != 0; }
  void set_response(bool on) { flags = on ? (flags | 0x8000) : (flags & 0x7fff); }
  uint16_t rcode() const { return flags & 0x000f; }

  void add_answer(const resource& r) { answers.push_back(r); }
  bool has_records() const { return !answers.empty() || !authorities.empty() || !additionals.empty(); }

  // Encodes into `buffer` (at most min(size, max_message_size) bytes) and returns the length;
  // throws dns::error on a label over 63 bytes, a name over 255 bytes, or too little room.
  size_t encode(void* buffer, size_t size) const;
  std::vector<uint8_t> encode() const;

  // One line of text for the log: id, flags, questions and every record.
  std::string to_string() const;
};

// The RFC 1035 type mnemonic ("A", "CNAME", ...) or "TYPE<n>".
std::string type_name(uint16_t type);

}  // namespace dns

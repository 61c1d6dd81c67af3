// dns_query: one DNS query of a redirected process that the server manager took over. It is
// answered locally (hosts, cache), sent on with its redirection target, or relayed upstream and
// retried by the DNS task pool, and given up after its third run (the process's query then goes
// out unchanged). dns_query::answer delivers an answer to the process as if it came from the DNS
// server the process addressed.
//
// dns_udp: the plain UDP socket of one DNS task thread to the configured DNS server; its answers
// go to the current server manager's process_dns_answer.
//
//   auto q = std::make_shared<dns_query>();
//   q->init(dns, rule, message, redirect, domain, endpoint, remote, options, datagram, length);
//   if (!q->process()) { relay it; retry later }        // on a DNS task thread
//
// An answer reaches the process whole up to the UDP size the process advertised (RFC 6891: the
// size in its OPT record, never taken below 512 bytes; 512 without one, RFC 1035), at most the
// largest DNS message a datagram carries (kBufferSize); a larger one goes as a DNS server cuts
// it: the header, the questions, as many whole records as fit (the counts saying how many), an
// OPT record the answer carries, and the truncation (TC) bit, so that the process can ask again
// over TCP. The cache and the rules learn the answer as the largest datagram carries it, also
// the records that a process with a smaller size is not given and asks for again.
// A query relayed through an acceleration server asks (EDNS0, RFC 6891) for no longer an answer
// than a frame of the relay carries back, so that the DNS server cuts a longer one itself and
// sets TC, instead of sending what the relay would drop: the process's OPT record with its UDP
// size lowered to that, or an OPT record of the engine's own, which is taken out of the answer
// again for a process that sent none.
//
// Thread-safety: process runs on DNS task threads, answer there and on whichever thread delivers
// an answer; the fields are set once by init, m_tries is atomic, and answer works on a copy of
// the answer message. dns_udp callbacks run on completion-port workers and reach the object
// through a weak reference; m_id is atomic. No exception leaves these operations: encoding
// errors are logged and reported as false.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/message.h"
#include "nfapi.h"

class dns_server;
class process_rule;

// Encodes an answer for a process into `out`: whole when it fits in `limit` bytes (at most
// kBufferSize), else with the header, the questions, as many records as fit and its OPT record,
// the TC bit set (`truncated`, when given, tells which); `m` is trimmed to what was encoded. False
// (logged, `out` empty) when not even the header, questions and OPT record encode.
bool encode_answer(dns::message& m, std::vector<char>& out, bool* truncated = nullptr, size_t limit = SIZE_MAX);

class dns_query : public std::enable_shared_from_this<dns_query> {
 public:
  // The largest DNS message one datagram carries (the UDP payload limit of IPv4).
  static constexpr uint32_t kBufferSize = 65507;
  // The answer size a process that advertises none (no OPT record) takes over UDP.
  static constexpr uint32_t kClassicUdpSize = 512;

  // Stores the arguments (the 28 address bytes, the options header with its options bytes, and the
  // process's datagram as it was sent, which goes out unchanged when encoding fails). Always true.
  bool init(std::shared_ptr<dns_server> dns, std::shared_ptr<process_rule> rule,
            std::shared_ptr<dns::message> message, const std::string& redirect, const std::string& domain,
            uint64_t id, const uint8_t* remote, const nfapi::NF_UDP_OPTIONS* options,
            const char* original = nullptr, uint32_t original_length = 0);

  // One run on a DNS task thread; true when the query is finished. A redirected query goes to
  // the program's own DNS server (finished, its answer awaited: awaits_own_server); one that
  // cannot be sent there is relayed like any other and given up after its third run.
  bool process();
  // The query went to the program's own DNS server with its redirection target; its answer is
  // still to be handed to it.
  bool awaits_own_server() const { return m_redirect_sent.load(); }
  // Encodes the query into `out`; with max_answer (bytes, 0: as the process asked) the query asks
  // for answers no longer than that. False (logged) when the message cannot be encoded.
  bool encode_dns(std::vector<char>& out, uint16_t max_answer = 0);
  // Delivers an answer to the process: a copy of `message` gets this query's transaction id and,
  // on its A questions, the asked domain, and is encoded again (encode_answer) to no more than
  // the size the process advertised; `encoded` (length bytes, `message` as encode_answer gave it)
  // is sent as it is when nothing had to change (an OPT record goes only to a process that sent
  // one) and it is no longer than that size. The A records the process is given go to the cache
  // (unless `local`) and to the rule or the configuration manager, before the answer is posted;
  // an answer that cannot be encoded teaches nothing and returns false.
  bool answer(const char* encoded, uint32_t length, bool local, const std::shared_ptr<dns::message>& message);

  uint64_t id() const { return m_id; }
  const std::string& domain() const { return m_domain; }
  const std::string& redirect() const { return m_redirect; }
  std::shared_ptr<dns::message> message() const { return m_message; }
  std::shared_ptr<dns_server> server() const { return m_dns_server; }
  uint8_t tries() const { return m_tries.load(); }

 private:
  // Sends the query on to the DNS server the process addressed (encoded from the message, or
  // the original datagram when that cannot be encoded).
  bool send_on();
  const nfapi::NF_UDP_OPTIONS* options() const;

  uint64_t m_id = 0;
  uint8_t m_remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
  std::shared_ptr<dns::message> m_message;
  std::shared_ptr<dns_server> m_dns_server;
  std::shared_ptr<process_rule> m_rule;
  std::string m_redirect;
  std::string m_domain;
  std::vector<uint8_t> m_options;  // header (9 bytes) and options bytes; empty: none
  std::vector<char> m_original;
  bool m_edns = false;  // the process's query carries an OPT record
  uint32_t m_answer_limit = kClassicUdpSize;  // bytes of an answer the process takes
  std::atomic<uint8_t> m_tries{0};
  std::atomic<bool> m_redirect_sent{false};
};

class dns_udp : public std::enable_shared_from_this<dns_udp> {
 public:
  ~dns_udp();  // closes the socket if still open
  // Opens the socket (owned through a shared pointer) and connects it to ip:port.
  bool init(const std::string& ip, uint16_t port);
  void on_udp_close(uint32_t link_id);
  void on_udp_recv(uint32_t link_id, void* data, int length, const std::string& ip, uint16_t port);
  void uninit();
  uint32_t id() const { return m_id.load(); }
  bool send(const void* data, int length);

 private:
  std::atomic<uint32_t> m_id{0};
  std::string m_ip;
  uint16_t m_port = 0;
};

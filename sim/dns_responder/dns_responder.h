// dns_sim::dns_responder: a DNS server stand-in on loopback UDP and TCP (one port number) for the
// relay engine's tests and the demo. It answers A queries from a small table (A records, CNAME
// chains), can answer with no records, stay silent, or answer late, and counts what it was asked.
// Written on plain POSIX sockets with its own few lines of DNS wire handling, independent of the
// codec under test.
// Over UDP, a query with an EDNS0 OPT record gets an answer no longer than the UDP size it
// advertises (at least 512 bytes): the records that fit, the TC bit set, and an OPT record of the
// responder's own. A query without one is answered whole however long (beyond the 512 bytes a
// strict server keeps to), so that large answers can be made for the engine's tests.
// Over TCP (each message after its 2-byte length, as RFC 1035 frames them; any number of queries
// on a connection, which stays open until the asker closes it), the advertised UDP size does not
// count: every answer is whole up to the 65535 bytes a frame holds (beyond that, the records that
// fit and TC), with the responder's OPT record when the query had one.
//
//   dns_sim::dns_responder dns;
//   dns.add_a("game.example", "10.1.2.3");
//   dns.add_cname("www.example", "game.example");
//   dns.start();                           // 127.0.0.1, ephemeral port: dns.port()
//   ... dns.queries("game.example") ...
//   dns.stop();                            // also done by the destructor
//
// Thread-safety: every method may be called from any thread while the responder runs; it
// answers on one thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dns_sim {

class dns_responder {
 public:
  dns_responder() = default;
  ~dns_responder();
  dns_responder(const dns_responder&) = delete;
  dns_responder& operator=(const dns_responder&) = delete;

  bool start(uint16_t port = 0);  // 0: ephemeral (one free for both UDP and TCP); binds 127.0.0.1
  void stop();
  uint16_t port() const { return m_port; }

  // Table. Names compare without regard to letter case; a trailing dot is ignored.
  void add_a(const std::string& name, const std::string& ipv4, uint32_t ttl = 300);
  void add_cname(const std::string& name, const std::string& target, uint32_t ttl = 300);
  void set_empty(const std::string& name);   // NOERROR, no records at all
  void set_silent(const std::string& name);  // never answered
  void set_silent_all(bool silent);          // no query answered while set
  void set_delay_ms(uint32_t ms);            // answers sent this long after the query arrived
  // Names not in the table get NXDOMAIN with no records, or, when this is set, are silent.
  void set_unknown_silent(bool silent);

  int queries() const;                        // every datagram and TCP message received
  int tcp_queries() const;                     // TCP messages received
  int queries(const std::string& name) const;  // queries whose first question names `name`
  std::vector<std::string> asked() const;      // first question names, in arrival order
  std::vector<uint16_t> asked_ids() const;     // transaction ids, in arrival order

 private:
  struct entry {
    std::vector<std::pair<uint32_t, uint32_t>> a;  // address (network order), ttl
    std::string cname;
    uint32_t cname_ttl = 0;
    bool empty = false;
    bool silent = false;
  };
  struct pending {
    uint64_t due_us;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> peer;  // sockaddr_in bytes (UDP)
    uint64_t connection = 0;    // TCP: the connection's serial; 0 for UDP
  };
  // A TCP connection of an asker; touched only on the responder's thread.
  struct connection {
    int fd = -1;
    uint64_t serial = 0;
    std::vector<uint8_t> in;   // bytes read that make no whole message yet
    std::vector<uint8_t> out;  // framed answers not written yet
    bool ended = false;        // the asker sent its last byte: closed once answered
  };

  void loop();
  void accept_tcp();
  bool read_tcp(connection& c);  // false when the connection is to go
  bool write_tcp(connection& c);
  bool answer(const uint8_t* query, size_t size, bool tcp, std::vector<uint8_t>& reply);
  static std::string key(const std::string& name);

  int m_fd = -1;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
  mutable std::mutex m_lock;
  std::map<std::string, entry> m_table;
  bool m_silent_all = false;
  bool m_unknown_silent = false;
  uint32_t m_delay_ms = 0;
  int m_queries = 0;
  int m_tcp_queries = 0;
  std::vector<std::string> m_asked;
  std::vector<uint16_t> m_ids;
  std::vector<pending> m_pending;
  std::vector<connection> m_connections;  // the responder's thread only
  uint64_t m_next_serial = 0;             // the responder's thread only
};

}  // namespace dns_sim

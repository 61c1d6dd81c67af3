// server_mgr: the hub of one applied configuration. It owns the acceleration servers, the
// routers and the DNS side, runs the association task pool, the DNS task pool and the band-limit
// refresh thread with their timers, owns the loopback listener that redirected TCP connections
// arrive at, and pairs each intercepted connection with its relay link (socktcp).
//
//   auto mgr = std::make_shared<server_mgr>();      // must be owned by a shared_ptr
//   if (!mgr->init(servers, routers, dns)) ...;      // starts threads, timers, the listener
//   mgr->create_tcp(id, info, rule, cookie);         // interception thread: rewrite to listener
//   mgr->uninit();                                   // idempotent; the destructor calls it too
//
// Thread-safety: create_tcp runs on interception threads; the listener callbacks on
// completion-port workers (bound through weak references, so a destroyed manager is never
// reached); init and uninit on the configuring thread. m_tcp_lock guards the three TCP maps and
// is never held while a relay link is called. m_vec_servers, m_vec_routers and m_dns_server
// change only in init and uninit; uninit stops every thread that reads them first.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <algorithm>
#include <vector>

#include "config.h"
#include "keyed_hash.h"
#include "ustd/task_thread.h"

class server;
class router;
class dns_server;
class socktcp;
class process_rule;
class dns_query;
class dns_udp;
class sockudp_impl;
struct sockaddr_in;
struct ping_task;

namespace nfapi {
struct NF_TCP_CONN_INFO;
struct NF_IP_PACKET_OPTIONS;
struct NF_UDP_OPTIONS;
}

struct assoc_task {
  uint32_t kind = 0;  // 0: associate, 3: endpoint created, 4: report period
  std::shared_ptr<server> srv;
};

// Periods, time-outs and bounds; the defaults are the system's values.
struct server_mgr_timing {
  uint32_t assoc_check_seconds = 3;      // association check of each server at init
  uint32_t assoc_retry_seconds = 10;     // association retried by the association tasks
  uint32_t refresh_ms = 50;              // band-limit refresh
  uint32_t report_ms = 15000;            // keep-alive statistics and association check
  uint16_t first_listen_port = 38182;    // first listener port tried
  int listen_attempts = 64;              // ports tried before init gives up
  uint32_t dns_retry_ms = 1500;          // a relayed DNS query is sent again after this
  // DNS queries waiting for an answer at most; past that a query is passed on unchanged.
  size_t max_waiting_dns = 4096;
  // A relay link whose handshake has not reached the relay step fails (both sides reset) once its
  // server has sent nothing for handshake_timeout_ms, to it or to another of its relay links
  // (counted from the link's start, its connect, or the server's last byte: a slow server is not
  // a hung one; nor is one whose answer on another relay link we hold back while its program reads
  // slowly), or nothing to it for handshake_limit_ms while it answered others. One whose game
  // connection is not paired waits while that connection can still come
  // (the listener delivers every connection it took, however busy), looked at on the sweep: once
  // after the program's close notice (tcpClosed: is a connection from the link's address there?),
  // and, without a notice (it may be lost), every unpaired_grace_ms for a link that waited that
  // long (does a socket still hold that address?). It is reset and forgotten when none can come,
  // and unpaired_grace_ms after the close notice in any case. Checked every sweep_ms.
  uint32_t handshake_timeout_ms = 10000;
  uint32_t handshake_limit_ms = 60000;
  uint32_t unpaired_grace_ms = 5000;
  uint32_t sweep_ms = 250;
};

class server_mgr : public std::enable_shared_from_this<server_mgr> {
 public:
  server_mgr();
  explicit server_mgr(const server_mgr_timing& timing);
  ~server_mgr();  // calls uninit (idempotent)

  bool init(const std::vector<server_config>& servers, const std::vector<router_config>& routers,
            const dns_config& dns);
  void uninit();

  // The server for traffic of `kind` (0 TCP, 1 UDP) to an IPv4 destination (a sockaddr_in).
  std::shared_ptr<server> get_server(const void* dest_sockaddr, int kind, const std::string& tag);

  // TCP redirection of the connection `id`, whose socket the kernel calls `socket` (its cookie,
  // nf_getTCPSocketCookie): only that socket's connection to the listener takes the relay link.
  // False, with `info` untouched, when no link is made (no server, no socket named).
  bool create_tcp(uint64_t id, nfapi::NF_TCP_CONN_INFO& info, const std::shared_ptr<process_rule>& rule,
                  uint64_t socket);
  // The program closed the intercepted connection `id` (tcpClosed; interception threads): only
  // noted; whether its relay link can still be claimed is looked at on the sweep.
  void tcp_closed(uint64_t id);
  bool start_listener();
  void on_tcp_accepted(uint32_t listener_id, uint32_t new_id);
  void close_tcp(uint32_t link_id);
  void on_tcp_recv(uint32_t link_id, void* data, int length);
  std::shared_ptr<socktcp> get_tcp(uint32_t link_id);
  std::shared_ptr<socktcp> create_check_link(const void* address_sockaddr);

  // Ping answering (defined in ping_reply.cpp): keeps a copy of an IPv4 echo request and injects
  // the pinged host's reply after `delay_ms` on the DNS pool's timers. False, with nothing kept,
  // for a packet that is not a plain echo request (see ping_is_echo_request), a zero delay or a
  // stopped manager: the caller then sends the packet on unchanged. IP callback threads.
  bool process_ping(const uint8_t* packet, int length, uint32_t delay_ms,
                    const nfapi::NF_IP_PACKET_OPTIONS* options);

  // DNS processing (defined in dns_process.cpp). process_dns: interception threads; true when
  // the query was taken over (the caller drops the datagram), false: send it on unchanged.
  // process_dns_answer: any thread; id 0 / no remote for answers from relay or direct sockets.
  // A query taken over waits in the table (at most max_waiting_dns) until an answer with records
  // for its name answers it, an answer without records reaches its own endpoint under its
  // transaction id, or its runs are over (given up and passed to the program's own server); a
  // redirected query, sent to that server, waits for its answer as long as a relayed one waits
  // for the relay's (two retry periods). An answer reaches only the queries still waiting.
  bool process_dns(uint64_t id, const uint8_t* remote, const char* buf, int len,
                   const nfapi::NF_UDP_OPTIONS* options, const std::shared_ptr<process_rule>& rule);
  void process_dns_answer(const char* buf, int len, uint64_t id, const uint8_t* remote,
                          const nfapi::NF_UDP_OPTIONS* options);
  void on_dns_task(const std::shared_ptr<dns_query>& query);  // DNS pool threads
  void close_dns_sockets();  // uninit, after the DNS pool stopped
  std::shared_ptr<dns_udp> get_dns(uint64_t key);             // the direct socket of a pool thread
  size_t pending_dns(const std::string& domain);              // queries waiting for the domain
  size_t pending_dns_total();                                 // queries waiting for any name
  // The relay socket of an acceleration server for a DNS query to `upstream`; null when no
  // server relays it (the direct socket is used then).
  std::shared_ptr<sockudp_impl> get_dns(uint64_t id, const sockaddr_in& upstream);

  // UDP redirection (defined in udp_redirect.cpp); interception threads. create_udp records the
  // endpoint's local port (a sockaddr_in) and has every server check its association; get_udp
  // gives the endpoint's relay socket for a destination (null: none can be had); close_udp gives
  // it back. The manager's UDP lock is never held while a server may wait for an association.
  bool create_udp(uint64_t id, const sockaddr_in& local, const std::shared_ptr<process_rule>& rule);
  std::shared_ptr<sockudp_impl> get_udp(uint64_t id, const sockaddr_in& remote,
                                        const std::shared_ptr<process_rule>& rule);
  void close_udp(uint64_t id);

  std::shared_ptr<dns_server> get_dns_server() const { return m_dns_server; }
  const std::vector<std::shared_ptr<server>>& servers() const { return m_vec_servers; }
  uint16_t listen_port() const { return m_listen_port; }
  uint32_t listen_id() const { return m_listen_id; }
  size_t tcp_map_sizes(size_t* by_id, size_t* by_link);  // returns the number of links waiting
  std::shared_ptr<socktcp> tcp_by_nf_id(uint64_t id);     // the relay link of an intercepted connection

 private:
  void on_assoc_task(const assoc_task& task);
  void sweep_young_links();   // the handshake and pairing time-outs
  // Whether another relay link of `link`'s server has its receive held back by us (its program
  // reads slowly, or a download limit): that server's answer waits on our side, so its silence is
  // ours. Under m_tcp_lock.
  bool server_held_back(const socktcp& link) const;
  // `peer`: the address the link's game connection comes from (its claim's key); 0 for a link no
  // game connection comes to (the start-up check's).
  void watch_link(const std::shared_ptr<socktcp>& link, uint64_t peer = 0);
  void forget_unpaired(const std::shared_ptr<socktcp>& link, uint64_t peer);
  // The relay link waiting for the accepted connection `new_id` from `peer`, taken for it when the
  // socket at the connection's far end is the one its decision named; null (logged) otherwise.
  std::shared_ptr<socktcp> claim_link(uint32_t new_id, uint64_t peer);
  bool connection_can_come(uint64_t peer, uint64_t socket, bool program_closed);
  void forget_dns(const std::shared_ptr<dns_query>& query);  // out of the waiting table, if there

  server_mgr_timing m_timing;
  ustd::detail::TaskMultiThreadImpl<assoc_task> m_assoc_tasks;
  ustd::detail::TaskMultiThreadImpl<std::shared_ptr<dns_query>> m_dns_tasks;
  ustd::detail::TaskThreadImpl<std::shared_ptr<ping_task>> m_ping_thread;
  std::vector<std::shared_ptr<server>> m_vec_servers;
  std::vector<std::shared_ptr<router>> m_vec_routers;
  std::shared_ptr<dns_server> m_dns_server;
  std::recursive_mutex m_tcp_lock;
  std::unordered_map<uint64_t, std::weak_ptr<socktcp>> m_map_tcp_id;
  // A redirected connection's relay link waits here for the game's connection to the listener
  // from exactly the address the program's socket had (as the listener sees it: IPv4 address
  // in the high bits, port in the low 16, host order); the first such connection that the
  // program's very socket made takes it.
  struct tcp_claim {
    std::shared_ptr<socktcp> link;
    uint64_t socket = 0;  // the cookie of the program's socket
  };
  std::unordered_map<uint64_t, tcp_claim> m_map_tcp_addr;
  std::unordered_map<uint32_t, std::shared_ptr<socktcp>> m_map_tcp_link;
  std::atomic<uint32_t> m_listen_id{0};      // read by listener callbacks while uninit clears it
  std::atomic<uint16_t> m_listen_port{38181};
  struct young_link {
    std::weak_ptr<socktcp> link;
    uint64_t born = 0;       // GetTickCount64
    uint64_t closed_at = 0;  // when the program closed its connection (tcpClosed), 0 until then
    uint64_t peer = 0;       // where its game connection comes from (m_map_tcp_addr), 0 none
    uint64_t looked_at = 0;  // when its address was last looked at, 0 before
  };
  std::unordered_map<const socktcp*, young_link> m_young;  // under m_tcp_lock
  std::recursive_mutex m_udp_lock;
  std::unordered_map<uint32_t, std::weak_ptr<server>, keyed_hash> m_map_server_cache[2];
  std::atomic<bool> m_stopped{false};
  std::mutex m_dns_lock;  // guards m_map_dns_query and m_waiting_dns only
  std::unordered_map<std::string, std::vector<std::shared_ptr<dns_query>>, keyed_hash> m_map_dns_query;
  size_t m_waiting_dns = 0;  // queries in m_map_dns_query
  std::unordered_map<uint64_t, std::shared_ptr<dns_udp>> m_map_dns_udp;  // under m_udp_lock
  std::unordered_map<uint64_t, uint16_t> m_map_udp_port;    // endpoint -> local port (network order)
  std::unordered_map<uint64_t, uint32_t> m_map_udp_remote;  // endpoint -> first relayed destination
};

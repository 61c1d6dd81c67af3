// The packet filter: driver attachment, rules, worker threads that run the handler's callbacks,
// and the test control API that puts a pretend process's traffic before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <array>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"

namespace nfapi {
namespace {

using event = std::function<void(NF_EventHandler*)>;

// Sets its promise when the task holding it is run or dropped: a waiter is never left hanging
// by nf_free.
struct done_signal {
  std::promise<void> promise;
  ~done_signal() { promise.set_value(); }
};

// Runs the handler's callbacks of the endpoints given to it, one at a time, in the order they
// were queued. A thread of the filter that has a callback to run and nothing else to wait for
// (the reply loop, a connecting thread waiting for its decision) runs it itself while the
// worker is idle with nothing queued: the callback keeps its place in the order and never
// overlaps another of the worker's, and does not wait for a wake-up of this thread.
class worker {
 public:
  explicit worker(NF_EventHandler* handler) : m_handler(handler) {
    m_thread = std::thread([this] { loop(); });
  }
  ~worker() { stop(); }

  void push(event e) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(std::move(e));
    m_wake.notify_one();
  }
  // Runs `e` on the calling thread when the worker is idle with nothing queued; false (and `e`
  // untouched) otherwise.
  bool run_here(event& e) {
    {
      std::lock_guard lock(m_lock);
      if (m_stop || m_busy || !m_queue.empty()) return false;
      m_busy = true;
    }
    e(m_handler);
    bool wake;
    {
      std::lock_guard lock(m_lock);
      m_busy = false;
      wake = m_stop || !m_queue.empty();
    }
    // Only the worker's thread with callbacks queued behind this one, or stop(), waits for it:
    // an idle worker is not woken just to find nothing to do.
    if (wake) m_wake.notify_all();
    return true;
  }
  void stop() {
    {
      std::unique_lock lock(m_lock);
      m_stop = true;
      m_wake.notify_all();
      m_wake.wait(lock, [&] { return !m_busy; });  // a callback run elsewhere finishes
    }
    if (m_thread.joinable()) m_thread.join();
    std::deque<event> dropped;
    {
      std::lock_guard lock(m_lock);
      dropped.swap(m_queue);
    }
  }

 private:
  void loop() {
    internal::raise_filter_thread();
    m_handler->threadStart();
    for (;;) {
      event e;
      {
        std::unique_lock lock(m_lock);
        m_wake.wait(lock, [&] { return m_stop || (!m_busy && !m_queue.empty()); });
        if (m_stop) break;
        e = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
      }
      e(m_handler);
      {
        std::lock_guard lock(m_lock);
        m_busy = false;
      }
      m_wake.notify_all();  // stop() may wait for this
    }
    m_handler->threadEnd();
  }

  NF_EventHandler* m_handler;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<event> m_queue;
  bool m_busy = false;  // a callback of this worker runs (here or on the thread that ran it)
  bool m_stop = false;
  std::thread m_thread;
};

struct pending_ping {
  uint16_t ident = 0;
  uint16_t seq = 0;
  std::promise<void> answered;
  bool done = false;
  // A hooked program's ping: the reply's ICMP message and source go here instead.
  std::function<void(const char* icmp, int len, uint32_t source)> deliver;
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
};

struct filter_state {
  std::mutex lock;
  NF_EventHandler* handler = nullptr;
  std::atomic<NF_IPEventHandler*> ip_handler{nullptr};
  std::string driver;
  std::vector<NF_RULE> rules;
  uint32_t threads = 1;
  std::vector<std::unique_ptr<worker>> workers;
  // Callers between taking a worker under `lock` and leaving it (post with delivery::here):
  // nf_free destroys the workers it took out only when none is left.
  std::atomic<int> running_here{0};
  std::map<uint32_t, std::wstring> processes;
  routes::table routes;
  std::string dns_server = "198.51.100.53:53";
  std::map<std::string, int> failures;
  std::map<std::string, uint64_t> counts;
  std::set<ENDPOINT_ID> tcp_disabled;
  std::set<ENDPOINT_ID> udp_disabled;
  // The connecting socket's cookie of each TCP connection put before the handler, until the
  // connection ends (nf_getTCPSocketCookie).
  std::unordered_map<ENDPOINT_ID, uint64_t> tcp_sockets;
  // Endpoint ids start at 2, as a driver's are never that small: handlers keep 0 and 1 for
  // themselves (no connection; a link of their own, such as a start-up check).
  std::atomic<uint64_t> next_id{2};
  uint16_t next_ping = 1;
  std::vector<std::shared_ptr<pending_ping>> pings;
};

filter_state& fs() {
  static filter_state* s = new filter_state;  // never destroyed: timers may fire during exit
  return *s;
}

bool take_failure(const char* call) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  auto it = s.failures.find(call);
  if (it == s.failures.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

void count(const char* name) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  ++s.counts[name];
}

// How a callback reaches the endpoint's worker.
enum class delivery {
  queued,  // through the worker's queue
  here,    // on the calling thread when the worker is idle: for a thread of the filter that
           // waits for nothing else (the reply loop), or a connecting thread that waits for its
           // decision anyway
};

// Hands a callback to the endpoint's worker; false when no handler is attached.
bool post(ENDPOINT_ID id, const char* name, event e, delivery how = delivery::queued) {
  filter_state& s = fs();
  worker* w;
  {
    std::lock_guard lock(s.lock);
    if (!s.handler || s.workers.empty()) return false;
    ++s.counts[name];
    w = s.workers[id % s.workers.size()].get();
    // nf_free takes the workers out under this lock and stops them after it: a worker stopped
    // meanwhile refuses the run below, and the event is queued and dropped with its queue.
    if (how == delivery::queued) {
      w->push(std::move(e));
      return true;
    }
    s.running_here.fetch_add(1);
  }
  if (!w->run_here(e)) w->push(std::move(e));
  s.running_here.fetch_sub(1);
  s.running_here.notify_all();
  return true;
}

// As post, and waits until the callback ran (or was dropped by nf_free).
bool post_wait(ENDPOINT_ID id, const char* name, std::function<void(NF_EventHandler*)> fn,
               delivery how = delivery::queued) {
  auto signal = std::make_shared<done_signal>();
  auto done = signal->promise.get_future();
  bool queued = post(id, name, [fn = std::move(fn), signal](NF_EventHandler* h) { fn(h); }, how);
  signal.reset();
  done.wait();
  return queued;
}

// Runs `then` once: at run(), or else when the last holder lets it go (a callback that nf_free
// dropped unrun), so whoever waits for it is never left hanging.
class once_then {
 public:
  explicit once_then(std::function<void()> then) : m_then(std::move(then)) {}
  ~once_then() { run(); }
  once_then(const once_then&) = delete;
  once_then& operator=(const once_then&) = delete;
  void run() {
    if (auto then = std::exchange(m_then, nullptr)) then();
  }

 private:
  std::function<void()> m_then;
};

// Address bytes and family of a 28-byte address.
struct flow_address {
  uint16_t family = 0;
  uint16_t port_net = 0;
  uint8_t addr[16] = {};
  int addr_len = 0;
};

flow_address flow_of(const uint8_t* a) {
  flow_address f;
  f.family = nf_address_family(a);
  std::memcpy(&f.port_net, a + 2, 2);
  if (f.family == NF_AF_INET) {
    std::memcpy(f.addr, a + 4, 4);
    f.addr_len = 4;
  } else if (f.family == NF_AF_INET6) {
    std::memcpy(f.addr, a + 8, 16);
    f.addr_len = 16;
  }
  return f;
}

bool address_matches(const uint8_t* rule_addr, const uint8_t* rule_mask, const flow_address& f) {
  bool any = false;
  for (int i = 0; i < NF_MAX_IP_ADDRESS_LENGTH; ++i) any |= rule_addr[i] != 0;
  if (!any) return true;
  bool mask_any = false;
  for (int i = 0; i < NF_MAX_IP_ADDRESS_LENGTH; ++i) mask_any |= rule_mask[i] != 0;
  for (int i = 0; i < f.addr_len; ++i) {
    uint8_t m = mask_any ? rule_mask[i] : 0xFF;
    if ((rule_addr[i] & m) != (f.addr[i] & m)) return false;
  }
  return true;
}

// The first rule matching the flow, or nothing.
std::optional<NF_RULE> match_rule(int protocol, uint8_t direction, uint32_t pid, const flow_address& remote,
                                  uint16_t local_port_net) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  for (const auto& r : s.rules) {
    if (r.protocol != 0 && r.protocol != protocol) continue;
    if (r.processId != 0 && r.processId != pid) continue;
    if (r.direction != 0 && (r.direction & direction) == 0) continue;
    if (r.ip_family != 0 && r.ip_family != remote.family) continue;
    if (r.remotePort != 0 && r.remotePort != remote.port_net) continue;
    if (r.localPort != 0 && r.localPort != local_port_net) continue;
    if (!address_matches(r.remoteIpAddress, r.remoteIpAddressMask, remote)) continue;
    return r;
  }
  return std::nullopt;
}

bool handler_attached() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  return s.handler != nullptr;
}

bool is_disabled(std::set<ENDPOINT_ID> filter_state::*which, ENDPOINT_ID id) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  return (s.*which).count(id) != 0;
}

// "a.b.c.d:port" or "[v6]:port" -> 28-byte address.
bool parse_remote(const std::string& text, uint8_t out[NF_MAX_ADDRESS_LENGTH]) {
  std::memset(out, 0, NF_MAX_ADDRESS_LENGTH);
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &a.sin6_addr) != 1) return false;
    a.sin6_port = htons(static_cast<uint16_t>(std::stoul(text.substr(close + 2))));
    return nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&a), out);
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!routes::parse_endpoint(text, addr, port)) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&a), out);
}

// Where a flow to a 28-byte address really goes (loopback or routed); false: unreachable.
bool real_target(const uint8_t* remote, sockaddr_storage& target, socklen_t& len) {
  flow_address f = flow_of(remote);
  uint16_t port = ntohs(f.port_net);
  routes::table table = internal::current_routes();
  if (f.family == NF_AF_INET) {
    uint32_t addr;
    std::memcpy(&addr, f.addr, 4);
    sockaddr_in in{};
    if (!routes::map(table, addr, port, in)) return false;
    std::memcpy(&target, &in, sizeof in);
    len = sizeof in;
    return true;
  }
  if (f.family == NF_AF_INET6) {
    in6_addr a6;
    std::memcpy(&a6, f.addr, 16);
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) {
      out.sin6_addr = a6;
      out.sin6_port = f.port_net;
    } else if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      uint32_t addr;
      std::memcpy(&addr, f.addr + 12, 4);
      sockaddr_in in{};
      if (!routes::map(table, addr, port, in)) return false;
      static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(out.sin6_addr.s6_addr, prefix, 12);
      std::memcpy(out.sin6_addr.s6_addr + 12, &in.sin_addr.s_addr, 4);
      out.sin6_port = in.sin_port;
    } else {
      return false;
    }
    std::memcpy(&target, &out, sizeof out);
    len = sizeof out;
    return true;
  }
  return false;
}

// The addresses an endpoint sent to, by the real address each one led to: a reply from a real
// address shows as the address the program sent to (a loopback address it named itself stays
// itself, a virtual host's reply comes from the virtual host). Bounded: an endpoint that sends to
// ever more addresses forgets the oldest, whose replies then take their source from the routes.
class sent_to {
 public:
  static constexpr size_t kKept = 16;  // a program's socket talks to a few servers

  void note(const sockaddr_in& real, const sockaddr_in& sent) {
    std::lock_guard lock(m_lock);
    if (!m_by_real.insert_or_assign(key(real), sent).second) return;  // known: its latest address
    m_order.push_back(key(real));
    if (m_order.size() > kKept) {
      m_by_real.erase(m_order.front());
      m_order.pop_front();
    }
  }
  bool find(const sockaddr_in& real, sockaddr_in& sent) const {
    std::lock_guard lock(m_lock);
    auto it = m_by_real.find(key(real));
    if (it == m_by_real.end()) return false;
    sent = it->second;
    return true;
  }

 private:
  static uint64_t key(const sockaddr_in& a) {
    return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
  }
  mutable std::mutex m_lock;
  std::map<uint64_t, sockaddr_in> m_by_real;
  std::deque<uint64_t> m_order;  // keys, oldest first
};

// The source a reply from the real address `real` shows: the address the endpoint sent to that
// led there, else the virtual address of the route that leads there most specifically (a route
// to that very port before one keeping the port of a flow to that port, before one for every
// port, each kind in table order), else `real` itself.
void virtual_source(const sockaddr_in& real, const sent_to& sent, uint8_t out[NF_MAX_ADDRESS_LENGTH]) {
  sockaddr_in v = real;
  if (!sent.find(real, v)) {
    const uint16_t port = ntohs(real.sin_port);
    routes::table table = internal::current_routes();
    const routes::route* best = nullptr;
    int best_rank = 0;
    for (const auto& r : table) {
      if (r.to_addr != real.sin_addr.s_addr) continue;
      int rank = 0;
      if (r.to_port != 0 && r.to_port == port)
        rank = 3;
      else if (r.to_port == 0 && r.from_port == port)
        rank = 2;
      else if (r.to_port == 0 && r.from_port == 0)
        rank = 1;
      if (rank > best_rank) {
        best = &r;
        best_rank = rank;
      }
    }
    if (best) {
      v.sin_addr.s_addr = best->from_addr;
      if (best->from_port) v.sin_port = htons(best->from_port);
    }
  }
  nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&v), out);
}

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

NF_IP_PACKET_OPTIONS ip_options_of(size_t header) {
  NF_IP_PACKET_OPTIONS o{};
  o.ip_family = NF_AF_INET;
  o.ipHeaderSize = static_cast<uint32_t>(header);
  return o;
}

// An inbound packet: through the IP handler when a rule asks for IP packets, else straight in.
void inbound(std::vector<char> packet) {
  filter_state& s = fs();
  NF_IPEventHandler* ip = s.ip_handler.load();
  flow_address src;
  src.family = NF_AF_INET;
  src.addr_len = 4;
  std::memcpy(src.addr, packet.data() + 12, 4);
  auto rule = match_rule(1, NF_D_IN, 0, src, 0);
  if (ip && rule && (rule->filteringFlag & NF_FILTER_AS_IP_PACKETS)) {
    if (post(0, "ipReceive", [ip, packet](NF_EventHandler*) {
          NF_IP_PACKET_OPTIONS o = ip_options_of(static_cast<size_t>(packet[0] & 0x0F) * 4);
          ip->ipReceive(packet.data(), static_cast<int>(packet.size()), &o);
        }))
      return;
  }
  internal::ip_inbound(packet.data(), static_cast<int>(packet.size()));
}

// An echo request on its way out: a routed or loopback host answers after the route's delay.
void outbound_ip(const char* buf, int len) {
  if (!buf || len < 20 || (buf[0] >> 4) != 4) return;
  size_t header = static_cast<size_t>(buf[0] & 0x0F) * 4;
  if (header < 20 || static_cast<size_t>(len) < header + 8 || buf[9] != 1 || static_cast<uint8_t>(buf[header]) != 8)
    return;
  uint32_t dest;
  std::memcpy(&dest, buf + 16, 4);
  uint32_t delay = 0;
  if (!routes::is_loopback(dest)) {
    auto r = routes::find(internal::current_routes(), dest, 0);
    if (!r) return;  // no such host: no reply
    delay = r->delay_ms;
  }
  std::vector<char> reply(buf, buf + len);
  std::memcpy(reply.data() + 12, buf + 16, 4);
  std::memcpy(reply.data() + 16, buf + 12, 4);
  reply[header] = 0;  // echo reply
  reply[header + 2] = reply[header + 3] = 0;
  uint16_t c = checksum(reinterpret_cast<uint8_t*>(reply.data() + header), reply.size() - header);
  reply[header + 2] = static_cast<char>(c >> 8);
  reply[header + 3] = static_cast<char>(c & 0xFF);
  reply[10] = reply[11] = 0;
  c = checksum(reinterpret_cast<uint8_t*>(reply.data()), header);
  reply[10] = static_cast<char>(c >> 8);
  reply[11] = static_cast<char>(c & 0xFF);
  std::thread([reply = std::move(reply), delay]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    inbound(std::move(reply));
  }).detach();
}

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

namespace control {
void decide_tcp(uint32_t pid, tcp_result& r, std::function<void()> decided);
void tcp_connected(tcp_result& r);
}  // namespace control

// ---------------------------------------------------------------------------------------------
// The library calls.

NF_STATUS nf_init(const char* driverName, NF_EventHandler* handler) {
  internal::ensure_hook_server();
  if (!driverName || !handler || take_failure("nf_init")) return NF_STATUS_FAIL;
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  if (s.handler) return NF_STATUS_FAIL;
  if (!internal::driver_service_running(driverName)) return NF_STATUS_FAIL;
  s.handler = handler;
  s.driver = driverName;
  s.tcp_disabled.clear();
  s.udp_disabled.clear();
  for (uint32_t i = 0; i < std::max<uint32_t>(1, s.threads); ++i) s.workers.push_back(std::make_unique<worker>(handler));
  return NF_STATUS_SUCCESS;
}

void nf_free() {
  std::vector<std::unique_ptr<worker>> workers;
  filter_state& s = fs();
  {
    std::lock_guard lock(s.lock);
    if (!s.handler) return;
    workers.swap(s.workers);  // post() refuses from here on
    s.handler = nullptr;
    s.driver.clear();
    s.rules.clear();
  }
  for (auto& w : workers) w->stop();
  for (int n; (n = s.running_here.load()) != 0;) s.running_here.wait(n);
  workers.clear();
  s.ip_handler = nullptr;
}

void nf_setOptions(uint32_t nThreads, uint32_t) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.threads = nThreads ? nThreads : 1;
}

NF_STATUS nf_addRule(NF_RULE* rule, int toHead) {
  if (!rule || take_failure("nf_addRule")) return NF_STATUS_FAIL;
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  if (!s.handler) return NF_STATUS_FAIL;
  if (toHead)
    s.rules.insert(s.rules.begin(), *rule);
  else
    s.rules.push_back(*rule);
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_deleteRules() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.rules.clear();
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_setIPEventHandler(NF_IPEventHandler* handler) {
  fs().ip_handler = handler;
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_tcpDisableFiltering(ENDPOINT_ID id) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.tcp_disabled.insert(id);
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_udpDisableFiltering(ENDPOINT_ID id) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.udp_disabled.insert(id);
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_getTCPSocketCookie(ENDPOINT_ID id, uint64_t* cookie) {
  if (!cookie) return NF_STATUS_FAIL;
  *cookie = 0;
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  auto it = s.tcp_sockets.find(id);
  if (it == s.tcp_sockets.end() || it->second == 0) return NF_STATUS_INVALID_ENDPOINT_ID;
  *cookie = it->second;
  return NF_STATUS_SUCCESS;
}

NF_STATUS nf_tcpPostSend(ENDPOINT_ID, const char*, int) { return NF_STATUS_SUCCESS; }
NF_STATUS nf_tcpPostReceive(ENDPOINT_ID, const char*, int) { return NF_STATUS_SUCCESS; }

NF_STATUS nf_ipPostSend(const char* buf, int len, NF_IP_PACKET_OPTIONS*) {
  count("nf_ipPostSend");
  outbound_ip(buf, len);
  return NF_STATUS_SUCCESS;
}

bool nf_getProcessNameFromKernel(uint32_t processId, wchar_t* buf, uint32_t len) {
  if (!buf || len == 0 || take_failure("nf_getProcessNameFromKernel")) return false;
  std::wstring path;
  {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    auto it = s.processes.find(processId);
    if (it != s.processes.end()) path = it->second;
  }
  if (path.empty()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", processId);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    std::string p(target, static_cast<size_t>(n));
    for (char& c : p)
      if (c == '/') c = '\\';
    path = L"Z:" + widen(p);
  }
  if (path.size() + 1 > len) return false;
  std::wmemcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

void nf_adjustProcessPriviledges() {}

int nf_getDriverType() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  if (s.driver == "TvnCatcher") return NF_DRIVER_TYPE_WFP;
  if (s.driver == "TvnCatcherTdi") return NF_DRIVER_TYPE_TDI;
  return 0;
}

NF_STATUS nf_registerDriver(const char* driverName) {
  if (!driverName || !*driverName || take_failure("nf_registerDriver")) return NF_STATUS_FAIL;
  // Where Windows keeps drivers, relative to the Windows folder as service image paths are.
  std::string file = std::string("system32\\drivers\\") + driverName + ".sys";
  return internal::install_driver_service(driverName, file) ? NF_STATUS_SUCCESS : NF_STATUS_FAIL;
}

NF_STATUS nf_registerDriverEx(const char* driverName, const char* driverPath) {
  if (!driverName || !*driverName || !driverPath || !*driverPath || take_failure("nf_registerDriverEx"))
    return NF_STATUS_FAIL;
  return internal::install_driver_service(driverName, driverPath) ? NF_STATUS_SUCCESS : NF_STATUS_FAIL;
}

NF_STATUS nf_unRegisterDriver(const char* driverName) {
  if (!driverName || !*driverName || take_failure("nf_unRegisterDriver")) return NF_STATUS_FAIL;
  return internal::remove_driver_service(driverName) ? NF_STATUS_SUCCESS : NF_STATUS_FAIL;
}

namespace internal {

routes::table current_routes() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  return s.routes;
}

void ip_inbound(const char* buf, int len) {
  if (!buf || len < 28 || (buf[0] >> 4) != 4 || buf[9] != 1) return;
  size_t header = static_cast<size_t>(buf[0] & 0x0F) * 4;
  if (static_cast<size_t>(len) < header + 8 || buf[header] != 0) return;
  uint16_t ident = static_cast<uint16_t>(static_cast<uint8_t>(buf[header + 4]) << 8 | static_cast<uint8_t>(buf[header + 5]));
  uint16_t seq = static_cast<uint16_t>(static_cast<uint8_t>(buf[header + 6]) << 8 | static_cast<uint8_t>(buf[header + 7]));
  std::vector<std::shared_ptr<pending_ping>> hooked;
  {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    for (auto& p : s.pings) {
      if (p->ident == ident && p->seq == seq && !p->done) {
        p->done = true;
        if (p->deliver)
          hooked.push_back(p);
        else
          p->answered.set_value();
      }
    }
    std::erase_if(s.pings, [](const auto& p) { return p->done && p->deliver; });
  }
  uint32_t source;
  std::memcpy(&source, buf + 12, 4);
  for (auto& p : hooked) p->deliver(buf + header, len - static_cast<int>(header), source);
}

void send_echo(uint32_t pid, uint32_t dest, std::vector<char> packet) {
  flow_address to;
  to.family = NF_AF_INET;
  to.addr_len = 4;
  std::memcpy(to.addr, &dest, 4);
  auto rule = match_rule(1, NF_D_OUT, pid, to, 0);
  NF_IPEventHandler* ip = fs().ip_handler.load();
  bool handed = false;
  if (ip && rule && (rule->filteringFlag & NF_FILTER_AS_IP_PACKETS)) {
    handed = post(0, "ipSend", [ip, packet](NF_EventHandler*) mutable {
      NF_IP_PACKET_OPTIONS o = ip_options_of(static_cast<size_t>(packet[0] & 0x0F) * 4);
      ip->ipSend(packet.data(), static_cast<int>(packet.size()), &o);
    });
  }
  if (!handed) outbound_ip(packet.data(), static_cast<int>(packet.size()));
}

void hook_tcp_decide(uint32_t pid, const uint8_t* local, const uint8_t* remote, uint64_t socket,
                     std::function<void(std::shared_ptr<control::tcp_result>)> decided) {
  auto r = std::make_shared<control::tcp_result>();
  r->socket = socket;
  std::memcpy(r->info.localAddress, local, NF_MAX_ADDRESS_LENGTH);
  std::memcpy(r->info.remoteAddress, remote, NF_MAX_ADDRESS_LENGTH);
  control::tcp_result& taken = *r;
  control::decide_tcp(pid, taken, [r = std::move(r), decided = std::move(decided)]() mutable { decided(std::move(r)); });
}

void raise_filter_thread() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10); }

void hook_tcp_connected(control::tcp_result& r) {
  // A notice of the program's, which goes on without waiting: queued in the endpoint's order
  // with a copy of the connection info, no thread of the hook server waits for the handler.
  if (!r.filtered || is_disabled(&filter_state::tcp_disabled, r.id)) return;
  NF_TCP_CONN_INFO info = r.info;
  ENDPOINT_ID id = r.id;
  post(id, "tcpConnected", [info, id](NF_EventHandler* h) mutable { h->tcpConnected(id, &info); });
}

bool echo_request(const char* icmp, int len, const std::string& ip_options) {
  return len >= 8 && static_cast<uint8_t>(icmp[0]) == 8 && ip_options.size() <= 40 && ip_options.size() % 4 == 0;
}

bool hook_ping(uint32_t pid, uint32_t dest, const char* icmp, int len, const std::string& ip_options,
               std::function<void(const char*, int, uint32_t)> deliver) {
  if (!echo_request(icmp, len, ip_options)) return false;
  auto pending = std::make_shared<pending_ping>();
  pending->ident = static_cast<uint16_t>(static_cast<uint8_t>(icmp[4]) << 8 | static_cast<uint8_t>(icmp[5]));
  pending->seq = static_cast<uint16_t>(static_cast<uint8_t>(icmp[6]) << 8 | static_cast<uint8_t>(icmp[7]));
  pending->deliver = std::move(deliver);
  {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    // Echo requests nobody answered are forgotten after a minute.
    auto now = std::chrono::steady_clock::now();
    std::erase_if(s.pings, [&](const auto& p) { return p->deliver && now - p->made > std::chrono::minutes(1); });
    s.pings.push_back(pending);
  }
  const size_t header = 20 + ip_options.size();
  std::vector<char> packet(header + static_cast<size_t>(len), 0);
  packet[0] = static_cast<char>(0x40 | (header / 4));
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size() & 0xFF);
  packet[8] = 64;
  packet[9] = 1;
  uint32_t src = htonl(0x0A00020F);  // the machine's own address on the virtual network
  std::memcpy(packet.data() + 12, &src, 4);
  std::memcpy(packet.data() + 16, &dest, 4);
  if (!ip_options.empty()) std::memcpy(packet.data() + 20, ip_options.data(), ip_options.size());
  uint16_t c = checksum(reinterpret_cast<uint8_t*>(packet.data()), header);
  packet[10] = static_cast<char>(c >> 8);
  packet[11] = static_cast<char>(c & 0xFF);
  std::memcpy(packet.data() + header, icmp, static_cast<size_t>(len));
  packet[header + 2] = packet[header + 3] = 0;
  c = checksum(reinterpret_cast<uint8_t*>(packet.data() + header), static_cast<size_t>(len));
  packet[header + 2] = static_cast<char>(c >> 8);
  packet[header + 3] = static_cast<char>(c & 0xFF);
  send_echo(pid, dest, std::move(packet));
  return true;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// The control API.

namespace control {

void reset() {
  internal::ensure_hook_server();
  nf_free();
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  internal::forget_driver_services();
  s.processes.clear();
  s.routes.clear();
  s.failures.clear();
  s.counts.clear();
  s.tcp_disabled.clear();
  s.udp_disabled.clear();
  s.pings.clear();
  s.threads = 1;
  s.dns_server = "198.51.100.53:53";
}

void add_route(const std::string& from, const std::string& to, uint32_t delay_ms) {
  routes::route r;
  if (!routes::parse_endpoint(from, r.from_addr, r.from_port) || !routes::parse_endpoint(to, r.to_addr, r.to_port))
    return;
  r.delay_ms = delay_ms;
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.routes.push_back(r);
}

routes::table route_table() { return internal::current_routes(); }

void set_dns_server(const std::string& address_port) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.dns_server = address_port;
}

std::string dns_server() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  return s.dns_server;
}

void add_process(uint32_t pid, const std::wstring& image_path) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.processes[pid] = image_path;
}

void remove_process(uint32_t pid) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.processes.erase(pid);
}

void set_driver_running(const std::string& name, bool running) {
  internal::set_driver_service_running(name, running);
}

bool driver_registered(const std::string& name) { return internal::driver_service_exists(name); }

void fail_next(const std::string& call, int n) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  s.failures[call] = n;
}

std::vector<NF_RULE> effective_rules() {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  return s.rules;
}

uint64_t callback_count(const std::string& name) {
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  auto it = s.counts.find(name);
  return it == s.counts.end() ? 0 : it->second;
}

tcp_result::~tcp_result() {
  if (fd >= 0) ::close(fd);
  if (filtered) {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    s.tcp_sockets.erase(id);
  }
  if (filtered && !is_disabled(&filter_state::tcp_disabled, id)) {
    NF_TCP_CONN_INFO copy = info;
    ENDPOINT_ID eid = id;
    post(eid, "tcpClosed", [copy, eid](NF_EventHandler* h) mutable { h->tcpClosed(eid, &copy); });
  }
}

// Where a decided connection really goes (the remote address as the handler left it).
void settle_target(tcp_result& r) {
  socklen_t tlen = 0;
  if (!real_target(r.info.remoteAddress, r.target, tlen)) {
    r.error = ENETUNREACH;
  } else if (r.target.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&r.target)->sin6_flowinfo = 0;
  }
}

// The handler sent the connection elsewhere than `asked`, to a loopback address, and let it go:
// a local service of its own is to take it (nf_tcpDisableFiltering tells the rule).
bool handed_to_local_service(const tcp_result& r, const flow_address& asked) {
  if (r.error || !r.filtered) return false;
  flow_address to = flow_of(r.info.remoteAddress);
  if (to.family == asked.family && to.port_net == asked.port_net && to.addr_len == asked.addr_len &&
      std::memcmp(to.addr, asked.addr, static_cast<size_t>(to.addr_len)) == 0)
    return false;
  bool loopback = false;
  if (to.family == NF_AF_INET) {
    loopback = to.addr[0] == 127;
  } else if (to.family == NF_AF_INET6) {
    in6_addr a6;
    std::memcpy(&a6, to.addr, 16);
    loopback = IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && to.addr[12] == 127);
  }
  return loopback && is_disabled(&filter_state::tcp_disabled, r.id);
}

// The decision for a TCP connection of `pid` from the bound local address to the remote one
// (both set in r.info): the handler's callback under a matching rule, then where it really goes.
// `decided` runs once it is taken, on the thread that took it: the calling thread when no
// callback is needed or it ran the callback itself (before this returns), else the endpoint's
// worker after the callback, or nf_free's thread when it dropped the callback. Nothing waits
// meanwhile: a decision the handler takes its time over holds no thread of the caller's. `r`
// lives until `decided` ran, and is touched by nobody else until then.
void decide_tcp(uint32_t pid, tcp_result& r, std::function<void()> decided) {
  flow_address dest = flow_of(r.info.remoteAddress);
  r.info.processId = pid;
  r.info.direction = NF_D_OUT;
  r.info.ip_family = dest.family;
  uint16_t local_port;
  std::memcpy(&local_port, r.info.localAddress + 2, 2);
  auto rule = match_rule(IPPROTO_TCP, NF_D_OUT, pid, dest, local_port);
  r.id = fs().next_id++;
  bool ask = false;
  if (rule && handler_attached() && (rule->filteringFlag & (NF_INDICATE_CONNECT_REQUESTS | NF_FILTER))) {
    r.info.filteringFlag = rule->filteringFlag;
    r.filtered = true;
    ask = rule->filteringFlag & NF_INDICATE_CONNECT_REQUESTS;
  }
  if (!ask) {
    settle_target(r);
    decided();
    return;
  }
  {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    s.tcp_sockets[r.id] = r.socket;
  }
  tcp_result* taken = &r;
  const flow_address asked = dest;
  auto end = std::make_shared<once_then>([taken, asked, decided = std::move(decided)] {
    settle_target(*taken);
    taken->local_check = handed_to_local_service(*taken, asked);
    decided();
  });
  ENDPOINT_ID id = r.id;
  // Run here when the worker is idle (no wake-up of another thread on the way), queued otherwise.
  if (!post(id, "tcpConnectRequest",
            [taken, id, end](NF_EventHandler* h) {
              h->tcpConnectRequest(id, &taken->info);
              end->run();
            },
            delivery::here)) {
    r.filtered = false;  // no handler after all: `end` runs as this returns
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    s.tcp_sockets.erase(id);
  }
}

void tcp_connected(tcp_result& r) {
  if (!r.filtered || is_disabled(&filter_state::tcp_disabled, r.id)) return;
  NF_TCP_CONN_INFO* info = &r.info;
  ENDPOINT_ID id = r.id;
  post_wait(id, "tcpConnected", [info, id](NF_EventHandler* h) { h->tcpConnected(id, info); }, delivery::here);
}

std::unique_ptr<tcp_result> tcp_connect(uint32_t pid, const std::string& remote, const std::function<void()>& between) {
  auto r = std::make_unique<tcp_result>();
  if (!parse_remote(remote, r->info.remoteAddress)) {
    r->error = EINVAL;
    return r;
  }
  flow_address dest = flow_of(r->info.remoteAddress);
  bool v6 = dest.family == NF_AF_INET6;
  r->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound before the decision: the engine pairs the redirected connection by its local address.
  if (v6) {
    int off = 0;
    setsockopt(r->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    in6_addr a6;
    std::memcpy(&a6, dest.addr, 16);
    inet_pton(AF_INET6, IN6_IS_ADDR_V4MAPPED(&a6) ? "::ffff:127.0.0.1" : "::1", &local.sin6_addr);
    ::bind(r->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(r->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  getsockname(r->fd, reinterpret_cast<sockaddr*>(&local), &llen);
  nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), r->info.localAddress);
  socklen_t clen = sizeof r->socket;
  if (getsockopt(r->fd, SOL_SOCKET, SO_COOKIE, &r->socket, &clen) != 0) r->socket = 0;
  auto decided = std::make_shared<std::promise<void>>();
  std::future<void> done = decided->get_future();
  decide_tcp(pid, *r, [decided] { decided->set_value(); });
  done.wait();
  if (between) between();
  if (!r->error) {
    socklen_t tlen = r->target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(r->fd, reinterpret_cast<sockaddr*>(&r->target), tlen) != 0) r->error = errno;
  }
  if (!r->error && r->local_check && !internal::taken_by_own_account(*r, local)) {
    // Another account's socket took it: reset before anything is sent on it.
    linger reset{1, 0};
    ::setsockopt(r->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    r->error = ECONNREFUSED;
  }
  if (r->error) {
    ::close(r->fd);
    r->fd = -1;
  } else {
    tcp_connected(*r);
  }
  return r;
}

namespace {

class udp_impl : public udp_endpoint {
 public:
  // An endpoint whose datagrams reach a socket of another process (a hooked program).
  udp_impl(uint32_t pid, const sockaddr_in& game) : m_pid(pid), m_id(fs().next_id++), m_local(game) {
    register_with_replies();
  }
  // A pretend process's endpoint: its datagrams reach a socket of its own, which takes them as a
  // hooked program's socket does (receive), under a secret drawn for it.
  udp_impl(uint32_t pid) : m_pid(pid), m_id(fs().next_id++), m_secret(draw_secret()) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int room = 1 << 20;  // a burst delivered faster than the pretend process reads waits here
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof m_local;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_local), &len);
    internal::delivery_address(m_delivery);
    register_with_replies();
    internal::set_delivery_secret(m_id, m_secret);
  }
  ~udp_impl() override { close(); }

  ENDPOINT_ID id() const override { return m_id; }
  uint16_t local_port() const override { return ntohs(m_local.sin_port); }

  bool send(const std::string& remote, const std::vector<uint8_t>& data, const std::function<bool()>& may) override {
    uint8_t addr[NF_MAX_ADDRESS_LENGTH];
    if (!parse_remote(remote, addr)) return false;
    ensure_created();
    flow_address dest = flow_of(addr);
    note_destination(addr);
    auto rule = match_rule(IPPROTO_UDP, NF_D_OUT, m_pid, dest, m_local.sin_port);
    if (m_created && rule && (rule->filteringFlag & NF_FILTER) && !is_disabled(&filter_state::udp_disabled, m_id)) {
      std::vector<char> copy(data.begin(), data.end());
      std::array<uint8_t, NF_MAX_ADDRESS_LENGTH> a;
      std::memcpy(a.data(), addr, NF_MAX_ADDRESS_LENGTH);
      ENDPOINT_ID id = m_id;
      // Queued even for a hooked program, whose request thread could run it: the program's
      // send waits for that thread's answer, and the handler may wait seconds before it sends
      // (a UDP association being set up, for the first datagram or for any later one whose
      // way to its server has to be made again).
      // A held send waits on its gate in the worker for as long as `may` takes on this thread
      // (never for the handler): 1 lets it go on, 2 drops it.
      auto gate = may ? std::make_shared<std::atomic<int>>(0) : nullptr;
      if (post(id, "udpSend", [id, a, copy, gate](NF_EventHandler* h) mutable {
            if (gate) {
              gate->wait(0);
              if (gate->load() != 1) return;
            }
            NF_UDP_OPTIONS o{};
            h->udpSend(id, a.data(), copy.data(), static_cast<int>(copy.size()), &o);
          })) {
        if (gate) {
          gate->store(may() ? 1 : 2);
          gate->notify_all();
        }
        return true;
      }
    }
    if (may && !may()) return true;
    return internal::direct_send(m_id, addr, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  }

  bool can_send(const std::string& remote) override {
    uint8_t addr[NF_MAX_ADDRESS_LENGTH];
    if (!parse_remote(remote, addr)) return false;
    auto rule = match_rule(IPPROTO_UDP, NF_D_OUT, m_pid, flow_of(addr), m_local.sin_port);
    if (handler_attached() && rule && (rule->filteringFlag & NF_FILTER) &&
        !is_disabled(&filter_state::udp_disabled, m_id))
      return true;  // the handler takes it
    return internal::direct_reachable(m_id, addr);
  }

  void connect(const std::string& remote) override {
    uint8_t addr[NF_MAX_ADDRESS_LENGTH];
    if (!parse_remote(remote, addr)) return;
    ensure_created();
    flow_address dest = flow_of(addr);
    auto rule = match_rule(IPPROTO_UDP, NF_D_OUT, m_pid, dest, m_local.sin_port);
    if (!rule || !(rule->filteringFlag & NF_INDICATE_CONNECT_REQUESTS)) return;
    NF_UDP_CONN_REQUEST req{};
    req.filteringFlag = rule->filteringFlag;
    req.processId = m_pid;
    req.ip_family = dest.family;
    nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&m_local), req.localAddress);
    std::memcpy(req.remoteAddress, addr, NF_MAX_ADDRESS_LENGTH);
    ENDPOINT_ID id = m_id;
    if (post_wait(id, "udpConnectRequest", [id, &req](NF_EventHandler* h) { h->udpConnectRequest(id, &req); }))
      m_created = true;
  }

  // Takes what a hooked program's socket takes (nfhook.cpp): a delivery from the filter's
  // delivery address with this endpoint's secret, or a bare datagram right after its sender's
  // announcement of it (with the secret), as long and with the digest announced, once. Anything
  // else is dropped, so a test through this endpoint fails when the filter's deliveries break
  // those rules.
  bool receive(std::vector<uint8_t>& data, uint8_t source[NF_MAX_ADDRESS_LENGTH], int timeout_ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> buf(65536 + internal::kDeliveryHeader);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, std::max(left, 0)) <= 0) return false;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0 || from.sin_family != AF_INET || m_delivery.sin_port == 0 ||
          from.sin_addr.s_addr != m_delivery.sin_addr.s_addr)
        continue;  // not the filter's
      uint64_t secret = 0;
      if (n >= internal::kDeliveryHeader) std::memcpy(&secret, buf.data() + hook::kDeliverySecretAt, sizeof secret);
      const bool with_secret = n >= internal::kDeliveryHeader && secret == m_secret;
      if (from.sin_port == m_delivery.sin_port) {
        if (!with_secret || std::memcmp(buf.data(), internal::kDeliveryMarker, 4) != 0) continue;
        std::memcpy(source, buf.data() + hook::kDeliverySourceAt, NF_MAX_ADDRESS_LENGTH);
        data.assign(buf.begin() + internal::kDeliveryHeader, buf.begin() + n);
        return true;
      }
      const uint64_t sender = static_cast<uint64_t>(from.sin_addr.s_addr) << 16 | from.sin_port;
      std::lock_guard lock(m_bare_lock);
      if (n == hook::kAnnouncement && with_secret && std::memcmp(buf.data(), internal::kSourceMarker, 4) == 0) {
        // The source, length and digest of the one bare datagram (too long for the header) that
        // `from` sends next.
        announced_datagram a;
        std::memcpy(a.source.data(), buf.data() + hook::kDeliverySourceAt, NF_MAX_ADDRESS_LENGTH);
        std::memcpy(&a.length, buf.data() + hook::kAnnouncedLengthAt, sizeof a.length);
        std::memcpy(&a.digest, buf.data() + hook::kAnnouncedDigestAt, sizeof a.digest);
        if (a.length <= internal::kMaxFramedDatagram || a.length > hook::kMaxDatagram) continue;
        if (m_bare.size() >= 16 && !m_bare.count(sender)) m_bare.clear();  // senders long gone
        m_bare[sender] = a;
        continue;
      }
      auto it = m_bare.find(sender);
      if (it == m_bare.end() || it->second.length != static_cast<uint32_t>(n) ||
          hook::bare_digest(m_secret, buf.data(), static_cast<size_t>(n)) != it->second.digest)
        continue;  // not the filter's
      std::memcpy(source, it->second.source.data(), NF_MAX_ADDRESS_LENGTH);
      m_bare.erase(it);  // good for one datagram
      data.assign(buf.begin(), buf.begin() + n);
      return true;
    }
  }

  void close() override {
    if (m_closed) return;
    m_closed = true;
    // Its answers stop first: one read before that is queued ahead of udpClosed, none comes after.
    internal::unregister_endpoint(m_id);
    if (m_created) {
      NF_UDP_CONN_INFO info = conn_info();
      ENDPOINT_ID id = m_id;
      post_wait(id, "udpClosed", [id, info](NF_EventHandler* h) mutable { h->udpClosed(id, &info); });
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  NF_UDP_CONN_INFO conn_info() const {
    NF_UDP_CONN_INFO info{};
    info.processId = m_pid;
    info.ip_family = NF_AF_INET;
    nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&m_local), info.localAddress);
    return info;
  }

  // Registered at the first send or connect, when a UDP rule filters the process.
  void ensure_created() {
    if (m_created || m_checked) return;
    m_checked = true;
    bool filtered = false;
    {
      filter_state& s = fs();
      std::lock_guard lock(s.lock);
      for (const auto& r : s.rules) {
        if (r.protocol != 0 && r.protocol != IPPROTO_UDP) continue;
        if (r.processId != 0 && r.processId != m_pid) continue;
        if (r.filteringFlag & NF_FILTER) {
          filtered = true;
          break;
        }
      }
    }
    if (!filtered) return;
    NF_UDP_CONN_INFO info = conn_info();
    ENDPOINT_ID id = m_id;
    if (post_wait(id, "udpCreated", [id, info](NF_EventHandler* h) mutable { h->udpCreated(id, &info); }))
      m_created = true;
  }

  // An IPv4 destination of the program, and the real address it leads to.
  void note_destination(const uint8_t* addr) {
    sockaddr_storage native{};
    int len = 0;
    if (!nf_sockaddr_to_native(addr, reinterpret_cast<sockaddr*>(&native), &len) || native.ss_family != AF_INET) return;
    const auto& sent = *reinterpret_cast<sockaddr_in*>(&native);
    sockaddr_in real{};
    if (routes::map(internal::current_routes(), sent.sin_addr.s_addr, ntohs(sent.sin_port), real))
      m_sent->note(real, sent);
  }

  void register_with_replies() {
    ENDPOINT_ID id = m_id;
    uint32_t pid = m_pid;
    std::shared_ptr<const sent_to> sent = m_sent;
    internal::register_endpoint(m_id, m_local, [id, pid, sent](ENDPOINT_ID, const uint8_t* real, const uint8_t* data,
                                                                 int n) {
      sockaddr_storage native{};
      int len = 0;
      nf_sockaddr_to_native(real, reinterpret_cast<sockaddr*>(&native), &len);
      uint8_t source[NF_MAX_ADDRESS_LENGTH] = {};
      if (native.ss_family == AF_INET)
        virtual_source(*reinterpret_cast<sockaddr_in*>(&native), *sent, source);
      else
        std::memcpy(source, real, NF_MAX_ADDRESS_LENGTH);
      flow_address from = flow_of(source);
      auto rule = match_rule(IPPROTO_UDP, NF_D_IN, pid, from, 0);
      if (rule && (rule->filteringFlag & NF_FILTER) && !is_disabled(&filter_state::udp_disabled, id)) {
        std::vector<char> copy(data, data + n);
        std::array<uint8_t, NF_MAX_ADDRESS_LENGTH> a;
        std::memcpy(a.data(), source, NF_MAX_ADDRESS_LENGTH);
        // On the reply loop: it runs the callback itself when it can.
        if (post(id, "udpReceive", [id, a, copy](NF_EventHandler* h) mutable {
              NF_UDP_OPTIONS o{};
              h->udpReceive(id, a.data(), copy.data(), static_cast<int>(copy.size()), &o);
            }, delivery::here))
          return;
      }
      internal::direct_deliver(id, source, reinterpret_cast<const char*>(data), n);
    });
  }

  static uint64_t draw_secret() {
    uint64_t v = 0;
    auto* p = reinterpret_cast<uint8_t*>(&v);
    for (size_t got = 0; got < sizeof v;) {
      ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    return v;
  }

  uint32_t m_pid;
  ENDPOINT_ID m_id;
  uint64_t m_secret = 0;     // in every delivery to the pretend process's socket
  sockaddr_in m_delivery{};  // where the filter's deliveries come from
  int m_fd = -1;
  sockaddr_in m_local{};
  bool m_created = false;
  bool m_checked = false;
  bool m_closed = false;
  std::mutex m_bare_lock;
  struct announced_datagram {
    std::array<uint8_t, NF_MAX_ADDRESS_LENGTH> source{};
    uint32_t length = 0;
    uint64_t digest = 0;
  };
  std::map<uint64_t, announced_datagram> m_bare;  // by sender: the datagram it announced
  std::shared_ptr<sent_to> m_sent = std::make_shared<sent_to>();  // also read by the reply handler
};

}  // namespace

std::unique_ptr<udp_endpoint> udp_open(uint32_t pid) { return std::make_unique<udp_impl>(pid); }

}  // namespace control

namespace internal {
std::unique_ptr<control::udp_endpoint> hook_udp_attach(uint32_t pid, const sockaddr_in& game) {
  return std::make_unique<control::udp_impl>(pid, game);
}
}  // namespace internal

namespace control {

ping_result ping(uint32_t pid, const std::string& dest, int timeout_ms, int ip_options) {
  ping_result result;
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!routes::parse_endpoint(dest, addr, port)) return result;
  auto pending = std::make_shared<pending_ping>();
  {
    filter_state& s = fs();
    std::lock_guard lock(s.lock);
    pending->ident = static_cast<uint16_t>(pid & 0xFFFF);
    pending->seq = s.next_ping++;
    s.pings.push_back(pending);
  }
  auto answered = pending->answered.get_future();
  size_t header = 20 + static_cast<size_t>(ip_options / 4 * 4);
  std::vector<char> packet(header + 8 + 32, 0);
  packet[0] = static_cast<char>(0x40 | (header / 4));
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size() & 0xFF);
  packet[8] = 64;
  packet[9] = 1;
  uint32_t src = htonl(0x0A00020F);  // the machine's own address on the virtual network
  std::memcpy(packet.data() + 12, &src, 4);
  std::memcpy(packet.data() + 16, &addr, 4);
  for (size_t i = 20; i < header; ++i) packet[i] = 1;  // NOP options
  uint16_t c = checksum(reinterpret_cast<uint8_t*>(packet.data()), header);
  packet[10] = static_cast<char>(c >> 8);
  packet[11] = static_cast<char>(c & 0xFF);
  packet[header] = 8;
  packet[header + 4] = static_cast<char>(pending->ident >> 8);
  packet[header + 5] = static_cast<char>(pending->ident & 0xFF);
  packet[header + 6] = static_cast<char>(pending->seq >> 8);
  packet[header + 7] = static_cast<char>(pending->seq & 0xFF);
  for (size_t i = header + 8; i < packet.size(); ++i) packet[i] = static_cast<char>(i);
  c = checksum(reinterpret_cast<uint8_t*>(packet.data() + header), packet.size() - header);
  packet[header + 2] = static_cast<char>(c >> 8);
  packet[header + 3] = static_cast<char>(c & 0xFF);

  auto start = std::chrono::steady_clock::now();
  internal::send_echo(pid, addr, std::move(packet));
  if (answered.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready) {
    result.answered = true;
    result.elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  filter_state& s = fs();
  std::lock_guard lock(s.lock);
  std::erase(s.pings, pending);
  return result;
}

}  // namespace control
}  // namespace nfapi

// The virtual network's route table, shared (header-only) by the packet filter and the
// acceleration server stand-in: a virtual address, or address:port, maps to a loopback address
// and port, with a delay for echo replies.
//
// Text form, one route a line: "<from> <to> [delay_ms]", e.g. "198.51.100.7 127.0.0.1:5000 20"
// or "198.51.100.7:80 127.0.0.1:8080". A route of an address without port keeps the port of the
// flow when `to` has none. '#' starts a comment.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nfapi::routes {

struct route {
  uint32_t from_addr = 0;  // network order
  uint16_t from_port = 0;  // host order, 0 = any
  uint32_t to_addr = 0;    // network order
  uint16_t to_port = 0;    // host order, 0 = the flow's port
  uint32_t delay_ms = 0;
};

using table = std::vector<route>;

// "a.b.c.d" or "a.b.c.d:port" -> address (network order) and port (host order, 0 when absent).
inline bool parse_endpoint(const std::string& text, uint32_t& addr, uint16_t& port) {
  std::string host = text;
  port = 0;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(p);
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  addr = a.s_addr;
  return true;
}

inline bool parse_line(const std::string& line, route& r) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::string from, to;
  if (!(in >> from >> to)) return false;
  if (!parse_endpoint(from, r.from_addr, r.from_port) || !parse_endpoint(to, r.to_addr, r.to_port)) return false;
  long delay = 0;
  if (in >> delay) {
    if (delay < 0) return false;
    r.delay_ms = static_cast<uint32_t>(delay);
  }
  return true;
}

inline table parse(const std::string& text) {
  table t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    route r;
    if (parse_line(line, r)) t.push_back(r);
  }
  return t;
}

inline bool is_loopback(uint32_t addr_net) { return (ntohl(addr_net) >> 24) == 127; }

// The route of a flow: an address:port route before an address route.
inline std::optional<route> find(const table& t, uint32_t addr_net, uint16_t port) {
  for (const auto& r : t)
    if (r.from_addr == addr_net && r.from_port != 0 && r.from_port == port) return r;
  for (const auto& r : t)
    if (r.from_addr == addr_net && r.from_port == 0) return r;
  return std::nullopt;
}

// Where a flow to addr:port really goes: loopback stays, a routed address is mapped, anything
// else has no way (false).
inline bool map(const table& t, uint32_t addr_net, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (is_loopback(addr_net)) {
    out.sin_addr.s_addr = addr_net;
    out.sin_port = htons(port);
    return true;
  }
  auto r = find(t, addr_net, port);
  if (!r) return false;
  out.sin_addr.s_addr = r->to_addr;
  out.sin_port = htons(r->to_port ? r->to_port : port);
  return true;
}

}  // namespace nfapi::routes

#include "stdafx.h"

#include "ustd/iocp.h"

void net_log(int level, unsigned code, const std::string& text) {
  if (level != LOG_LEVEL_WARNING && level != LOG_LEVEL_ERROR) return;
  log_write(level, __FILE__, __LINE__, "net_log", "%s", text.c_str());
}

std::string sockaddr_to_string(const sockaddr* address) {
  if (!address) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) return std::string();
  } else if (address->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text))) return std::string();
  } else {
    return std::string();
  }
  return text;
}

void setup_relay_log() {
  Logger& logger = log_instance();
  logger.format_bits = LOG_FMT_TIME | LOG_FMT_THREAD;
  logger.level_mask = 47;
  logger.output_bits = LOG_OUT_STDOUT | LOG_OUT_FILE;
  ustd::net::iocp::set_log_callback(net_log);
  ustd::net::iocp::set_log_level_mask(LOG_LEVEL_WARNING | LOG_LEVEL_ERROR);  // what net_log keeps
}

uint32_t get_service_process_id(const std::string& name) {
  (void)name;
  return 0;  // replaced by the service control manager query
}

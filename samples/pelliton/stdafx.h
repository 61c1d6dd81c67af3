// Common includes and the small utilities every part of the redirect library uses.
#pragma once
#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "ustd/logger.h"

// The socket engine's log sink (ustd::net::iocp::set_log_callback): levels 8 (Warning) and
// 32 (Error) go to log_write with that level; every other level is dropped. The code (link id)
// is not written. The text is never used as a format. Any thread.
void net_log(int level, unsigned code, const std::string& text);

// Numeric text of an IPv4 or IPv6 socket address without the port (inet_ntop form); empty for
// other families or a null address.
std::string sockaddr_to_string(const sockaddr* address);

// The log set-up of the library's init exports, run before the socket engine starts: format
// bits 3 (time, thread), level mask 47 (Trace and Debug dropped), output bits 3 (standard output
// and the day file), and net_log installed as the engine's log sink.
void setup_relay_log();

// Process id of the running Windows service `name` (the service control manager's record);
// 0 when the service cannot be opened or is not running.
uint32_t get_service_process_id(const std::string& name);

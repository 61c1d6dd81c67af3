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

// Windows service utilities. Each opens the service control manager and the service, closes both
// on every path and prints its progress and failures to standard output.
// Process id of the service; 0 when it is stopped, stopping or cannot be opened.
uint32_t get_service_process_id(const std::string& name);
bool is_service_running(const std::string& name);
// Starts the service and waits while it is pending (polls sleep a tenth of the wait hint, 1 to
// 10 s, on the layer's clock); with may_reconfigure a failed start sets demand start and tries
// once more. True when it runs at the end.
bool start_service(const std::string& name, bool may_reconfigure);
// Stops the service (30 s limit from the call) and, when it ended stopped, deletes it on request.
// True when it is stopped at the end.
bool stop_service(const std::string& name, bool delete_after);

// The hosts file moved aside while accelerating (backup) or put back (restore). The move and the
// restore share one lock; a move asked for by a start that is no longer current (start_generation
// differs from current_generation()) does nothing, so a start then stop never leaves it moved.
void clear_host(bool backup, uint64_t start_generation = 0);
uint64_t next_host_generation();  // a new start: its move is the current one
void end_host_generation();       // a stop: no earlier start's move may happen any more
std::wstring hosts_path();

// Folder of the process's executable, without a trailing backslash (empty when unknown).
std::wstring module_folder();
// folder + "\" + name with exactly one backslash between; an empty folder gives the name.
std::wstring path_join(const std::wstring& folder, const std::wstring& name);
// Runs a file in the interactive user's desktop (the desktop shell's ShellExecute, hidden).
void run_by_shell(const std::string& path);
// The system proxy off on the default connection and on every dial-up and VPN entry.
bool disable_sys_proxy();
// True for an IPv6 socket address whose address is IPv4-mapped (::ffff:0:0/96).
bool is_ipv4_mapped(const sockaddr_in6* address);

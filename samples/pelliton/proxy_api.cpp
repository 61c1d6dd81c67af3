#include "proxy_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "check.h"
#include "config.h"
#include "dns_server.h"
#include "nf/nfhandle.h"
#include "nfapi_filter.h"
#include "server.h"
#include "server_mgr.h"
#include "stdafx.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"
#include "win32/gpedit.h"
#include "win32/shellexec.h"

namespace {

std::shared_ptr<nf_handler> g_handler;  // non-empty exactly while started
std::atomic<bool> g_tdi{false};
std::atomic<bool> g_time_zone_changed{false};
DYNAMIC_TIME_ZONE_INFORMATION g_saved_zone{};

// The maintenance thread of the last start (detached; tests may wait for it).
std::mutex g_maintenance_lock;
std::shared_future<void> g_maintenance_done;

const char* driver_name(bool tdi) { return tdi ? "TvnCatcherTdi" : "TvnCatcher"; }

std::string to_slashes(std::wstring path) {
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  return win32::WideToUtf8(path);
}

void enable_time_zone_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES tp{};
  if (LookupPrivilegeValueW(nullptr, L"SeTimeZonePrivilege", &tp.Privileges[0].Luid)) {
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
  }
  CloseHandle(token);
}

void end_conflicts() {
  for (const auto& program : settings().conflict_programs)
    WinExec(("taskkill /im " + program + " /t /f").c_str(), SW_HIDE);
  for (const auto& service : settings().conflict_services) stop_service(service, false);
}

void run_one_bat() {
  std::wstring bat = path_join(module_folder(), L"1.bat");
  if (PathFileExistsW(bat.c_str())) run_by_shell(to_slashes(bat));
}

void maintenance(uint64_t host_generation) {
  clear_host(true, host_generation);
  if (!disable_sys_proxy()) LOG_WRITE(LOG_LEVEL_WARNING, "disable_sys_proxy false");
  WinExec("ipconfig /flushdns", SW_HIDE);
  if (internet_cafe_mode.load()) {
    WinExec("netsh winsock reset", SW_HIDE);
    run_one_bat();
  }
  end_conflicts();
}

struct rule_row {
  int32_t protocol;
  uint8_t direction;
  uint16_t family;
  const char* address;
  const char* mask;
  uint16_t port;
  uint32_t flag;
  int head;
  const char* failure;
};

void add_rule(const rule_row& row) {
  nfapi::NF_RULE rule{};
  rule.protocol = row.protocol;
  rule.direction = row.direction;
  rule.ip_family = row.family;
  rule.remotePort = htons(row.port);
  rule.filteringFlag = row.flag;
  if (row.address) {
    int af = row.family == nfapi::NF_AF_INET ? AF_INET : AF_INET6;
    inet_pton(af, row.address, rule.remoteIpAddress);
    if (row.mask) inet_pton(af, row.mask, rule.remoteIpAddressMask);
  }
  nfapi::NF_STATUS status = nfapi::nf_addRule(&rule, row.head);
  if (status != nfapi::NF_STATUS_SUCCESS) LOG_WRITE(LOG_LEVEL_WARNING, row.failure, static_cast<int>(status));
}

bool read_cfg(char* json, int length, const char* start_text, const char* started_text) {
  LOG_WRITE(LOG_LEVEL_STARTUP, "%s", start_text);
  if (g_handler) {
    // The rules would double and the server manager would be replaced under live links.
    LOG_WRITE(LOG_LEVEL_WARNING, "%s refused while started", start_text);
    return false;
  }
  if (config_mgr::instance().read(json, length)) {
    LOG_WRITE(LOG_LEVEL_STARTUP, "%s", started_text);
    return true;
  }
  ustd::net::iocp::iocp_uninit();
  LOG_WRITE(LOG_LEVEL_ERROR, "read cfg false");
  ustd::net::iocp::iocp_init();
  return false;
}

}  // namespace

pelliton_settings& settings() {
  static pelliton_settings* s = new pelliton_settings;
  return *s;
}

namespace pelliton {

std::shared_ptr<nf_handler> current_handler() { return g_handler; }
bool driver_is_tdi() { return g_tdi.load(); }

bool wait_maintenance(uint32_t timeout_ms) {
  std::shared_future<void> done;
  {
    std::lock_guard lock(g_maintenance_lock);
    done = g_maintenance_done;
  }
  return !done.valid() || done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

namespace {

bool windows_at_least(DWORD major, DWORD minor) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

}  // namespace

driver_copy copy_driver_to_sys(bool tdi) {
  void* old = nullptr;
  Wow64DisableWow64FsRedirection(&old);
  driver_copy c;
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  std::wstring arch = wow ? L"\\x64\\" : L"\\x32\\";
  auto at_least = windows_at_least;
  std::wstring folder = path_join(module_folder(), L"Drivers");
  if (tdi) {
    c.source = folder + arch + L"special\\TvnCatcher.sys";
  } else if (at_least(6, 2)) {
    c.source = folder + arch + L"TvnCatcher.sys";
  } else if (at_least(6, 1)) {
    c.source = folder + arch + L"win7\\TvnCatcher.sys";
  } else {
    c.source.clear();  // before Windows 7 the WFP variant is not installed
  }
  char windows[260] = {};
  GetWindowsDirectoryA(windows, 260);
  c.destination = win32::Utf8ToWide(windows) + L"\\system32\\drivers\\" + (tdi ? L"TvnCatcherTdi.sys" : L"TvnCatcher.sys");
  if (!c.source.empty()) {
    c.copied = CopyFileW(c.source.c_str(), c.destination.c_str(), FALSE) != FALSE;
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  Wow64RevertWow64FsRedirection(old);
  return c;
}

bool init_driver(bool tdi) {
  const char* name = driver_name(tdi);
  if (is_service_running(name)) return true;
  stop_service(name, true);
  void* old = nullptr;
  Wow64DisableWow64FsRedirection(&old);
  driver_copy c = copy_driver_to_sys(tdi);
  bool ok;
  if (!c.copied && !PathFileExistsW(c.destination.c_str())) {
    LOG_WRITE(LOG_LEVEL_WARNING, "proxy_init copy_driver_to_sys false code:%d, path:%s",
              static_cast<int>(GetLastError()), win32::WideToUtf8(c.source).c_str());
    std::wstring slashed = c.source;
    for (auto& ch : slashed)
      if (ch == L'\\') ch = L'/';
    std::string path = win32::WideToAnsi(slashed);  // the driver library takes 8-bit text
    ok = !path.empty() && nfapi::nf_registerDriverEx(name, path.c_str()) == nfapi::NF_STATUS_SUCCESS;
    if (!ok)
      LOG_WRITE(LOG_LEVEL_ERROR, "proxy_init nf_registerDriverEx:%s false code:%d", to_slashes(c.source).c_str(),
                static_cast<int>(GetLastError()));
  } else {
    ok = nfapi::nf_registerDriver(name) == nfapi::NF_STATUS_SUCCESS;
    if (!ok) {
      LOG_WRITE(LOG_LEVEL_ERROR, "proxy_init nf_registerDriver false code:%d", static_cast<int>(GetLastError()));
      // The half-made service of this variant goes; the other variant's driver, which may be
      // the one registered a moment ago, stays usable.
      nfapi::nf_unRegisterDriver(name);
    }
  }
  Wow64RevertWow64FsRedirection(old);
  return ok;
}

bool detect_internet_cafe() {
  for (const char* s : {"BarRemote2", "lwclient", "knbclient", "EyoocoreSvc", "xclient64", "AuxNxpSvc"})
    if (get_service_process_id(s) != 0) return true;
  return false;
}

namespace {

bool file_there(const std::wstring& path) { return PathFileExistsW(path.c_str()) != FALSE; }

// Every library and the driver where the installation puts them, and the driver running. The
// files are looked at with redirection off: the 64-bit copies go into the real System32, so a
// 32-bit process looking through redirection would never find them and install on every start.
bool winpcap_installed(bool wow) {
  void* old = nullptr;
  Wow64DisableWow64FsRedirection(&old);
  const std::wstring system = L"C:\\windows\\System32\\";
  bool files = true;
  for (const wchar_t* f : {L"pthreadVC.dll", L"wpcap.dll", L"Packet.dll"}) files = files && file_there(system + f);
  files = files && file_there(L"C:\\Windows\\System32\\Drivers\\npf.sys");
  if (wow)
    files = files && file_there(L"C:\\Windows\\sysWOW64\\wpcap.dll") && file_there(L"C:\\Windows\\sysWOW64\\Packet.dll");
  Wow64RevertWow64FsRedirection(old);
  return files && is_service_running("npf");
}

// Creates the kernel-driver service "npf" and starts it; an existing one is started unless it
// runs. The last error of the failing step is what the caller logs.
bool create_and_start_npf() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  const wchar_t* name = L"npf";
  wchar_t image[MAX_PATH] = {};
  std::swprintf(image, MAX_PATH, L"system32\\drivers\\%ls.sys", name);
  bool done = false;
  SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, image, L"NDIS", nullptr, nullptr,
                                     nullptr, nullptr);
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
    service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                        sizeof status, &needed) &&
        status.dwCurrentState == SERVICE_RUNNING)
      done = true;
  }
  if (service && !done && StartServiceW(service, 0, nullptr)) done = true;
  DWORD error = GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  SetLastError(done ? ERROR_SUCCESS : error);
  return done;
}

}  // namespace

bool install_winpcap() {
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  if (winpcap_installed(wow != FALSE)) return true;
  void* old = nullptr;
  Wow64DisableWow64FsRedirection(&old);
  const std::wstring from = path_join(module_folder(), L"Drivers\\pcap") + L"\\";
  const std::wstring system = L"C:\\windows\\System32\\";
  const std::wstring wow64 = L"C:\\Windows\\sysWOW64\\";
  const wchar_t* packet32 = windows_at_least(6, 0)   ? L"Packet_Vista_x86.dll"
                            : windows_at_least(5, 1) ? L"Packet_nt5_x86.dll"
                                                     : L"Packet_nt4_x86.dll";
  const wchar_t* driver = windows_at_least(5, 1) ? L"npf_nt5_nt6_x64.sys" : L"npf_nt4_x86.sys";
  struct copy {
    std::wstring source, destination;
  };
  std::vector<copy> copies;
  if (wow) {
    copies = {{L"wpcap_x86.dll", wow64 + L"wpcap.dll"},
              {L"wpcap_x64.dll", system + L"wpcap.dll"},
              {packet32, wow64 + L"Packet.dll"},
              {L"Packet_Vista_x64.dll", system + L"Packet.dll"}};
  } else {
    copies = {{L"wpcap_x86.dll", system + L"wpcap.dll"}, {packet32, system + L"Packet.dll"}};
  }
  copies.push_back({L"pthreadVC.dll", system + L"pthreadVC.dll"});
  copies.push_back({driver, L"C:\\Windows\\System32\\Drivers\\npf.sys"});
  // Without overwriting: a file already in place stays as it is.
  for (const copy& c : copies) CopyFileW((from + c.source).c_str(), c.destination.c_str(), TRUE);
  bool started = create_and_start_npf();
  DWORD error = GetLastError();
  Wow64RevertWow64FsRedirection(old);
  if (!started) {
    SetLastError(error);
    return false;
  }
  return winpcap_installed(wow != FALSE);
}

}  // namespace pelliton

PELLITON_API bool proxy_init() { return proxy_init_ex(true); }

PELLITON_API bool proxy_init_ex(bool start_bfe) {
  enable_time_zone_privilege();
  nfapi::nf_adjustProcessPriviledges();
  setup_relay_log();
  if (start_bfe && !start_service("BFE", false) && !start_service("BFE", true)) {
    LOG_WRITE(LOG_LEVEL_WARNING, "start_service BFE False erro:%d", static_cast<int>(GetLastError()));
    start_bfe = false;
  }
  ustd::net::iocp::iocp_init();
  internet_cafe_mode = pelliton::detect_internet_cafe();
  LOG_WRITE(LOG_LEVEL_INFO, "is_netbar:%d", internet_cafe_mode.load() ? 1 : 0);
  g_tdi = !start_bfe;
  bool first = pelliton::init_driver(g_tdi);
  bool second = pelliton::init_driver(!g_tdi);
  if (!pelliton::install_winpcap())
    LOG_WRITE(LOG_LEVEL_WARNING, "winpcap install false:%d", static_cast<int>(GetLastError()));
  if (!first && !second) return false;
  // A backup a crashed run left behind goes back before anything else touches the hosts file.
  clear_host(false);
  nfapi::nf_setOptions(3, 1);
  GetDynamicTimeZoneInformation(&g_saved_zone);
  return true;
}

PELLITON_API void proxy_uninit() {
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "stopping");
  stop_proxy();
  ustd::net::iocp::iocp_uninit();
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "stopped");
}

PELLITON_API bool set_proxy_cfg(char* json, int length) {
  return read_cfg(json, length, "set_proxy_cfg start", "set_proxy_cfg started");
}

PELLITON_API bool set_proxy_cfg_ex(char* json, int length, int) {
  return read_cfg(json, length, "set_proxy_cfg_ex start", "set_proxy_cfg_ex started");
}

PELLITON_API void fresh_token(const char* user_name, const char* password) {
  // The password itself never reaches the log.
  LOG_WRITE(LOG_LEVEL_INFO, "start fresh_token user_name:%s password length:%d", user_name ? user_name : "",
            password ? static_cast<int>(std::strlen(password)) : 0);
  auto mgr = config_mgr::instance().get_server_mgr();
  if (mgr)
    for (const auto& srv : mgr->servers()) srv->set_token(user_name ? user_name : "", password ? password : "");
  LOG_WRITE(LOG_LEVEL_TRACE, "end fresh_token");
}

PELLITON_API bool start_proxy() {
  if (g_handler) {
    LOG_WRITE(LOG_LEVEL_WARNING, "start_proxy false is started");
    stop_proxy();
  }
  auto handler = std::make_shared<nf_handler>();
  g_handler = handler;
  const char* name = driver_name(g_tdi);
  if (nfapi::nf_init(name, handler.get()) != nfapi::NF_STATUS_SUCCESS) {
    LOG_WRITE(LOG_LEVEL_ERROR, "Failed to connect to driver %s code:%d", name, static_cast<int>(GetLastError()));
    g_tdi = !g_tdi;
    name = driver_name(g_tdi);
    if (nfapi::nf_init(name, handler.get()) != nfapi::NF_STATUS_SUCCESS) {
      LOG_WRITE(LOG_LEVEL_ERROR, "Failed to connect to driver %s code:%d", name, static_cast<int>(GetLastError()));
      g_handler.reset();
      return false;
    }
  }
  {
    uint64_t generation = next_host_generation();
    auto begun = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(g_maintenance_lock);
      g_maintenance_done = done->get_future().share();
    }
    std::thread([begun, done, generation] {
      begun->set_value();
      maintenance(generation);
      done->set_value();
    }).detach();
    begun->get_future().wait();
  }
  static const rule_row rows[] = {
      {0, 0, nfapi::NF_AF_INET, "127.0.0.1", "255.0.0.0", 0, nfapi::NF_ALLOW, 1,
       "nf_addRule Bypass local traffic false:%d"},
      {0, 0, nfapi::NF_AF_INET6, "::ffff:127.0.0.1", nullptr, 0, nfapi::NF_ALLOW, 1,
       "nf_addRule Bypass local traffic ::ffff:127.0.0.1 false:%d"},
      {0, 0, nfapi::NF_AF_INET6, "::1", nullptr, 0, nfapi::NF_ALLOW, 1, "nf_addRule Bypass local traffic ipv6 false:%d"},
      {IPPROTO_UDP, nfapi::NF_D_BOTH, 0, nullptr, nullptr, 53, nfapi::NF_FILTER, 1,
       "nf_addRule Filter DNS packets false:%d"},
      {IPPROTO_UDP, nfapi::NF_D_OUT, 0, nullptr, nullptr, 0, nfapi::NF_FILTER, 0,
       "nf_addRule Filter UDP packets false:%d"},
      {IPPROTO_TCP, nfapi::NF_D_OUT, 0, nullptr, nullptr, 0, nfapi::NF_INDICATE_CONNECT_REQUESTS, 0,
       "nf_addRule Filter all TCP traffic  false:%d"},
  };
  for (const auto& row : rows) add_rule(row);
  handler->set_dnscache_pid(get_service_process_id("Dnscache"));
  proxy_config cfg = config_mgr::instance().config();
  if (cfg.has_ping_settings()) {
    nfapi::nf_setIPEventHandler(handler.get());
    add_rule({0, 0, 0, nullptr, nullptr, 0, nfapi::NF_FILTER_AS_IP_PACKETS, 0,
              "nf_addRule Filter all ip traffic false:%d"});
  }
  check_timing timing;
  timing.handshake_wait_ms = settings().check_wait_ms;
  auto c = std::make_shared<check>(timing);
  config_mgr::instance().set_check(c);
  c->init(cfg.check_domain);
  SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
  LOG_WRITE(LOG_LEVEL_INFO, "start_proxy success mod1 type:%s",
            nfapi::nf_getDriverType() == nfapi::NF_DRIVER_TYPE_WFP ? "wfp" : "tdi");
  return true;
}

PELLITON_API void stop_proxy() {
  if (g_time_zone_changed.exchange(false)) SetDynamicTimeZoneInformation(&g_saved_zone);
  if (!g_handler) return;
  nfapi::nf_free();
  config_mgr::instance().uninit();
  g_handler.reset();
  end_host_generation();  // a move still waiting on the maintenance thread is no longer wanted
  clear_host(false);
}

PELLITON_API bool check_proxy(const char* ipv4_text) {
  if (!ipv4_text) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4_text, &sa.sin_addr) != 1) return false;
  auto mgr = config_mgr::instance().get_server_mgr();
  return mgr && mgr->get_server(&sa, 1, "default") != nullptr;
}

PELLITON_API bool check_proxy_viable() {
  auto handler = g_handler;
  if (!handler) return false;
  if (nfapi::nf_getDriverType() == nfapi::NF_DRIVER_TYPE_TDI && config_mgr::instance().config().has_ping_settings())
    return true;
  std::wstring path = path_join(module_folder(), L"Corvath.exe");
  if (!PathFileExistsW(path.c_str())) return true;
  auto run = [&](const std::string& target) {
    std::wstring cmd = L"\"" + path + L"\" -I " + win32::Utf8ToWide(target);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
  };
  if (!run(settings().corvath_web_target)) return true;
  if (handler->wait_activity(settings().activity_wait_ms)) return true;
  run(settings().corvath_dns_target);
  if (handler->wait_activity(settings().activity_wait_ms)) return true;
  if (!internet_cafe_mode.load()) return false;
  nfapi::nf_free();
  if (auto c = config_mgr::instance().get_check()) c->join_and_clear();  // its thread ends before the restart
  g_handler.reset();
  g_tdi = !g_tdi;
  return start_proxy();
}

PELLITON_API bool check_domain(unsigned wait_seconds) {
  auto c = config_mgr::instance().get_check();
  return c && c->wait_result(wait_seconds);
}

PELLITON_API bool check_out_domain(char* buffer, int size) { return config_mgr::instance().check_out_domain(buffer, size); }

PELLITON_API void get_flow_bytes(int64_t* out) {
  if (out) *out = config_mgr::instance().get_flow_bytes();
}

PELLITON_API bool get_proxy_ip_by_tag(const char* tag, char* out, int size) {
  if (!tag || !out || size <= 0) return false;
  auto mgr = config_mgr::instance().get_server_mgr();
  if (!mgr) return false;
  for (const auto& srv : mgr->servers()) {
    if (srv->config().tag != tag) continue;
    const std::string& ip = srv->config().server_ip;
    if (ip.size() + 1 > static_cast<size_t>(size)) return false;  // writes nothing that does not fit
    std::memcpy(out, ip.c_str(), ip.size() + 1);
    return true;
  }
  return false;
}

PELLITON_API bool set_white_list(char* text, int length) { return config_mgr::instance().set_white_list(text, length); }

PELLITON_API void set_nginx_statu(bool on) {
  auto dns = config_mgr::instance().get_dns_server();
  if (!dns) return;
  if (!on) {
    dns->clear_nginx_domain();
    return;
  }
  // Probed outside the DNS server's lock (a probe may take seconds); the ports set under it.
  dns_config cfg = dns->config();
  uint16_t http = cfg.http_port, https = cfg.https_port;
  long timeout = static_cast<long>(settings().probe_timeout_seconds);
  if (http && !probe_local_http(http, settings().http_probe_host, timeout)) http = 0;
  if (https && !probe_local_https(https, settings().https_probe_host, timeout)) https = 0;
  dns->set_nginx_ports(http, https);
}

PELLITON_API bool set_proxy_mod(bool wfp) {
  stop_proxy();
  g_tdi = !wfp;
  return true;
}

PELLITON_API bool set_time_zone(const char* zone_key_name, int) {
  if (!zone_key_name) return g_time_zone_changed.load();
  wchar_t name[200] = {};
  std::mbstowcs(name, zone_key_name, 199);
  std::wstring key_name(name);
  // A name with a backslash would reach another registry key than a zone's.
  if (key_name.empty() || key_name.find(L'\\') != std::wstring::npos) return g_time_zone_changed.load();
  std::wstring key = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + key_name;
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return g_time_zone_changed.load();
  wchar_t std_name[16] = {}, dlt_name[16] = {};
  BYTE tzi[44] = {};
  DWORD type = 0, size = sizeof std_name;
  bool ok = RegQueryValueExW(hkey, L"Std", nullptr, &type, reinterpret_cast<BYTE*>(std_name), &size) == ERROR_SUCCESS;
  size = sizeof dlt_name;
  ok = ok && RegQueryValueExW(hkey, L"Dlt", nullptr, &type, reinterpret_cast<BYTE*>(dlt_name), &size) == ERROR_SUCCESS;
  size = sizeof tzi;
  ok = ok && RegQueryValueExW(hkey, L"TZI", nullptr, &type, tzi, &size) == ERROR_SUCCESS && size == sizeof tzi;
  RegCloseKey(hkey);
  if (!ok) return g_time_zone_changed.load();
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  std::memcpy(&zone.Bias, tzi, 4);
  std::memcpy(&zone.StandardBias, tzi + 4, 4);
  std::memcpy(&zone.DaylightBias, tzi + 8, 4);
  std::memcpy(&zone.StandardDate, tzi + 12, 16);
  std::memcpy(&zone.DaylightDate, tzi + 28, 16);
  std::wcsncpy(zone.StandardName, std_name, 31);
  std::wcsncpy(zone.DaylightName, dlt_name, 31);
  std::wcsncpy(zone.TimeZoneKeyName, name, 127);
  zone.DynamicDaylightTimeDisabled = 0;
  bool set = SetDynamicTimeZoneInformation(&zone) != FALSE;
  g_time_zone_changed = set;
  return set;
}

PELLITON_API bool fix_net() {
  ustd::net::iocp::iocp_uninit();
  stop_proxy();
  ustd::net::iocp::iocp_init();
  end_conflicts();
  WinExec("netsh winsock reset", SW_HIDE);
  run_one_bat();
  if (stop_service("TvnCatcher", true)) pelliton::init_driver(false);
  if (start_service("TvnCatcherTdi", true)) pelliton::init_driver(true);
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  if (wow) {
    std::wstring path = path_join(module_folder(), L"Mendrick.exe");
    if (PathFileExistsW(path.c_str())) {
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      info.lpVerb = L"runas";
      info.lpFile = path.c_str();
      info.nShow = SW_HIDE;
      if (!ShellExecuteExW(&info)) {
        LOG_WRITE(LOG_LEVEL_WARNING, "fix_net error:%d", static_cast<int>(GetLastError()));
        return false;
      }
    }
  }
  return true;
}

namespace {

// The Teredo settings as local machine policy, saved through the registry extension so that
// policy processing applies them. Any failing step ends it.
void set_teredo_policy() {
  IGroupPolicyObject* gpo = nullptr;
  if (FAILED(CoCreateInstance(CLSID_GroupPolicyObject, nullptr, CLSCTX_INPROC_SERVER, IID_IGroupPolicyObject,
                              reinterpret_cast<void**>(&gpo))))
    return;
  HKEY machine = nullptr, key = nullptr;
  bool ok = SUCCEEDED(gpo->OpenLocalMachineGPO(GPO_OPEN_LOAD_REGISTRY)) &&
            SUCCEEDED(gpo->GetRegistryKey(GPO_SECTION_MACHINE, &machine)) &&
            RegCreateKeyExW(machine, L"Software\\Policies\\Microsoft\\Windows\\TCPIP\\v6Transition", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS;
  if (ok) {
    for (const wchar_t* v : {L"Teredo_ClientPort", L"**del.Teredo_DefaultQualified", L"Teredo_RefreshRate",
                             L"**del.Teredo_ServerName", L"**del.Teredo_State"})
      RegDeleteValueW(key, v);
    DWORD zero = 0, thirty = 30;
    auto set_text = [&](const wchar_t* name, const std::wstring& text) {
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };
    RegSetValueExW(key, L"Teredo_ClientPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
    set_text(L"Teredo_DefaultQualified", L"Enabled");
    RegSetValueExW(key, L"Teredo_RefreshRate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&thirty), sizeof thirty);
    set_text(L"Teredo_ServerName", L"");
    set_text(L"Teredo_State", L"Enterprise Client");
  }
  if (key) RegCloseKey(key);
  if (machine) RegCloseKey(machine);
  if (ok) {
    GUID extension = REGISTRY_EXTENSION_GUID;
    GUID tool = {0x3D271CFC, 0x2BC6, 0x4AC2, {0xB6, 0x33, 0x3B, 0xDF, 0xF5, 0xBD, 0xAB, 0x2A}};
    if (SUCCEEDED(gpo->Save(TRUE, TRUE, &extension, &tool))) std::printf("save suc!!");
  }
  gpo->Release();
}

}  // namespace

PELLITON_API void repair_xbox() {
  WinExec("netsh advfirewall set currentprofile firewallpolicy blockinbound,allowoutbound", SW_HIDE);
  WinExec(("netsh advfirewall firewall set rule name=\"" + settings().firewall_rule_id + "\" new enable=no").c_str(),
          SW_HIDE);
  for (const char* s : {"iphlpsvc", "IKEEXT", "XboxNetApiSvc", "XblAuthManager"}) start_service(s, true);
  WinExec("netsh interface Teredo set state disable", SW_HIDE);
  WinExec("netsh interface Teredo set state type=default", SW_HIDE);
  WinExec("netsh interface teredo set state enterpriseclient server=default", SW_HIDE);
  WinExec("netsh interface Teredo set state servername=default", SW_HIDE);
  WinExec("netsh interface teredo set state enterpriseclient server=default", SW_HIDE);
  set_teredo_policy();
}

PELLITON_API void alloc_console(bool show) {
  setup_relay_log();
  if (show) {
    AllocConsole();
    SetConsoleCtrlHandler(nullptr, TRUE);
  } else {
    FreeConsole();
  }
}

#include "stdafx.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "win32/codepage.h"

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

namespace {

// The manager and the service, both closed when it goes.
struct service_handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~service_handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  bool open(const std::string& name, DWORD access, bool name_in_text) {
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
      std::printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
      return false;
    }
    service = OpenServiceW(manager, win32::Utf8ToWide(name).c_str(), access);
    if (!service) {
      if (name_in_text)
        std::printf("OpenService %s failed (%d)\n", name.c_str(), static_cast<int>(GetLastError()));
      else
        std::printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
      return false;
    }
    return true;
  }
  bool query(SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      std::printf("QueryServiceStatusEx failed (%d)\n", static_cast<int>(GetLastError()));
      return false;
    }
    return true;
  }
};

DWORD poll_sleep(DWORD wait_hint) {
  DWORD wait = wait_hint / 10;
  if (wait < 1000) wait = 1000;
  if (wait > 10000) wait = 10000;
  return wait;
}

// Polls while the service is in `pending`; false on a failed query or no progress beyond the
// wait hint.
bool wait_pending(service_handles& h, SERVICE_STATUS_PROCESS& status, DWORD pending) {
  ULONGLONG start = GetTickCount64();
  DWORD check_point = status.dwCheckPoint;
  while (status.dwCurrentState == pending) {
    Sleep(poll_sleep(status.dwWaitHint));
    if (!h.query(status)) return false;
    if (status.dwCheckPoint > check_point) {
      start = GetTickCount64();
      check_point = status.dwCheckPoint;
    } else if (GetTickCount64() - start > status.dwWaitHint) {
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t get_service_process_id(const std::string& name) {
  service_handles h;
  if (!h.open(name, SERVICE_QUERY_STATUS, true)) return 0;
  SERVICE_STATUS_PROCESS status{};
  if (!h.query(status)) return 0;
  if (status.dwCurrentState == SERVICE_STOPPED || status.dwCurrentState == SERVICE_STOP_PENDING) {
    std::printf("service is stop\n");
    return 0;
  }
  return status.dwProcessId;
}

bool is_service_running(const std::string& name) {
  service_handles h;
  if (!h.open(name, SERVICE_QUERY_STATUS, true)) return false;
  SERVICE_STATUS_PROCESS status{};
  if (!h.query(status)) return false;
  if (status.dwCurrentState != SERVICE_RUNNING) return false;
  std::printf("service is running\n");
  return true;
}

bool start_service(const std::string& name, bool may_reconfigure) {
  service_handles h;
  DWORD access = SERVICE_QUERY_STATUS | SERVICE_START | (may_reconfigure ? SERVICE_CHANGE_CONFIG : 0);
  if (!h.open(name, access, false)) return false;
  SERVICE_STATUS_PROCESS status{};
  if (!h.query(status)) return false;
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    std::printf("Cannot start the service because it is already running\n");
    return true;
  }
  if (status.dwCurrentState == SERVICE_STOP_PENDING && !wait_pending(h, status, SERVICE_STOP_PENDING)) {
    std::printf("Timeout waiting for service to stop\n");
    return false;
  }
  if (!StartServiceW(h.service, 0, nullptr)) {
    std::printf("StartService failed (%d)\n", static_cast<int>(GetLastError()));
    if (!may_reconfigure) return false;
    if (!ChangeServiceConfigW(h.service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr))
      std::printf("ChangeServiceConfig failed (%d)\n", static_cast<int>(GetLastError()));
    if (!StartServiceW(h.service, 0, nullptr)) {
      std::printf("StartService failed (%d)\n", static_cast<int>(GetLastError()));
      return false;
    }
  }
  std::printf("Service start pending...\n");
  if (!h.query(status)) return false;
  wait_pending(h, status, SERVICE_START_PENDING);
  if (status.dwCurrentState == SERVICE_RUNNING) {
    std::printf("Service started successfully.\n");
    return true;
  }
  std::printf("Service not started. \n");
  std::printf("  Current State: %d\n", static_cast<int>(status.dwCurrentState));
  std::printf("  Exit Code: %d\n", static_cast<int>(status.dwWin32ExitCode));
  std::printf("  Check Point: %d\n", static_cast<int>(status.dwCheckPoint));
  std::printf("  Wait Hint: %d\n", static_cast<int>(status.dwWaitHint));
  return false;
}

bool stop_service(const std::string& name, bool delete_after) {
  ULONGLONG start = GetTickCount64();
  const ULONGLONG limit = 30000;
  service_handles h;
  if (!h.open(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, false)) return false;
  SERVICE_STATUS_PROCESS status{};
  if (!h.query(status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    std::printf("Service is already stopped.\n");
  } else if (status.dwCurrentState == SERVICE_STOP_PENDING) {
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
      std::printf("Service stop pending...\n");
      Sleep(poll_sleep(status.dwWaitHint));
      if (!h.query(status)) return false;
      if (status.dwCurrentState == SERVICE_STOPPED) {
        std::printf("Service stopped successfully.\n");
        break;
      }
      if (GetTickCount64() - start > limit) {
        std::printf("Service stop timed out.\n");
        break;
      }
    }
  } else {
    SERVICE_STATUS plain{};
    if (!ControlService(h.service, SERVICE_CONTROL_STOP, &plain))
      std::printf("ControlService failed (%d)\n", static_cast<int>(GetLastError()));
    if (!h.query(status)) return false;
    while (status.dwCurrentState != SERVICE_STOPPED) {
      Sleep(status.dwWaitHint);
      if (!h.query(status)) return false;
      if (status.dwCurrentState == SERVICE_STOPPED) break;
      if (GetTickCount64() - start > limit) {
        std::printf("Wait timed out\n");
        break;
      }
    }
    if (status.dwCurrentState == SERVICE_STOPPED) std::printf("Service stopped successfully\n");
  }
  bool stopped = status.dwCurrentState == SERVICE_STOPPED;
  if (stopped && delete_after) DeleteService(h.service);
  return stopped;
}

namespace {
std::mutex g_host_lock;
uint64_t g_host_generation = 0;
}  // namespace

std::wstring hosts_path() {
  wchar_t windows[260] = {};
  GetWindowsDirectoryW(windows, 260);
  return path_join(windows, L"System32\\drivers\\etc\\hosts");
}

uint64_t next_host_generation() {
  std::lock_guard lock(g_host_lock);
  return ++g_host_generation;
}

void end_host_generation() {
  std::lock_guard lock(g_host_lock);
  ++g_host_generation;
}

void clear_host(bool backup, uint64_t start_generation) {
  std::lock_guard lock(g_host_lock);
  std::wstring hosts = hosts_path();
  std::wstring bak = hosts + L"_tv_bak";
  if (backup) {
    if (start_generation != 0 && start_generation != g_host_generation) return;  // its start was stopped
    if (PathFileExistsW(bak.c_str())) return;
    if (!MoveFileW(hosts.c_str(), bak.c_str()))
      LOG_WRITE(LOG_LEVEL_WARNING, "Bakhost MoveFile False erro:%d", static_cast<int>(GetLastError()));
    return;
  }
  if (!PathFileExistsW(bak.c_str())) return;
  // One replacing move puts the backup back: there is no moment without a hosts file.
  if (!MoveFileExW(bak.c_str(), hosts.c_str(), MOVEFILE_REPLACE_EXISTING))
    LOG_WRITE(LOG_LEVEL_WARNING, "Rhost MoveFile False erro:%d", static_cast<int>(GetLastError()));
}

std::wstring module_folder() {
  wchar_t path[260] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 260);
  if (n == 0 || n >= 260) return std::wstring();
  std::wstring p(path, n);
  while (!p.empty() && p.back() == L'\\') p.pop_back();
  size_t slash = p.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  return p.substr(0, slash);
}

std::wstring path_join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  bool a = folder.back() == L'\\';
  bool b = !name.empty() && name.front() == L'\\';
  if (a && b) return folder + name.substr(1);
  if (!a && !b) return folder + L"\\" + name;
  return folder + name;
}

void run_by_shell(const std::string& path) {
  // The desktop shell's ShellExecute of the interactive user: recorded on this machine.
  win32::Record("ShellExecute " + path + "||||0");
}

namespace {

// One connection's options, then the two notifications that make running programs reread them.
bool apply_proxy_options(INTERNET_PER_CONN_OPTION_LISTW& list, wchar_t* connection) {
  list.pszConnection = connection;
  struct step {
    DWORD option;
    void* buffer;
    DWORD length;
    const char* what;
  };
  const step steps[] = {
      {INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list, "setting options"},
      {INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0, "propagating changes"},
      {INTERNET_OPTION_REFRESH, nullptr, 0, "refreshing"},
  };
  for (const step& s : steps) {
    if (InternetSetOptionW(nullptr, s.option, s.buffer, s.length)) continue;
    DWORD error = GetLastError();
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::fprintf(stderr, "Error %s: %lu %s\n", s.what, static_cast<unsigned long>(error), text);
    return false;
  }
  return true;
}

}  // namespace

bool disable_sys_proxy() {
  INTERNET_PER_CONN_OPTIONW option{};
  option.dwOption = INTERNET_PER_CONN_FLAGS;
  option.Value.dwValue = PROXY_TYPE_DIRECT;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 1;
  list.pOptions = &option;

  DWORD size = 0, count = 0;
  DWORD first = RasEnumEntriesW(nullptr, nullptr, nullptr, &size, &count);
  if (count == 0) return apply_proxy_options(list, nullptr);
  if (first != ERROR_BUFFER_TOO_SMALL) {
    std::fprintf(stderr, "Error %s\n", "acquire buffer size");
    return false;
  }
  auto* entries = static_cast<LPRASENTRYNAMEW>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (!entries) {
    std::fprintf(stderr, "Error %s\n", "HeapAlloc");
    return false;
  }
  for (DWORD i = 0; i < size / sizeof(RASENTRYNAMEW); ++i) entries[i].dwSize = sizeof(RASENTRYNAMEW);
  DWORD second = RasEnumEntriesW(nullptr, nullptr, entries, &size, &count);
  bool ok = second == ERROR_SUCCESS;
  if (!ok) std::fprintf(stderr, "Error RasEnumEntries: %d\n", static_cast<int>(second));
  // The default connection first, then each dial-up and VPN entry until one fails.
  if (ok) ok = apply_proxy_options(list, nullptr);
  for (DWORD i = 0; ok && i < count && i < size / sizeof(RASENTRYNAMEW); ++i)
    ok = apply_proxy_options(list, entries[i].szEntryName);
  HeapFree(GetProcessHeap(), 0, entries);
  return ok;
}

bool is_ipv4_mapped(const sockaddr_in6* address) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address && std::memcmp(address->sin6_addr.s6_addr, prefix, 12) == 0;
}

// The filter's drivers as kernel-driver services of the machine's service control manager, as
// the driver library does on Windows: registration creates (or re-points) the service and starts
// it, unregistration stops and deletes it, and the filter attaches only to a running one. So
// the driver is seen, stopped and removed through the service calls like any other service.
#include <set>
#include <mutex>
#include <string>

#include <windows.h>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/services.h"

namespace nfapi::internal {
namespace {

std::mutex g_lock;
std::set<std::string> g_registered;  // names this process registered, removed again at reset

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

DWORD state_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed))
    return 0;
  return status.dwCurrentState;
}

}  // namespace

bool install_driver_service(const std::string& name, const std::string& image_ansi) {
  std::wstring image_path = win32::AnsiToWide(image_ansi);
  for (wchar_t& c : image_path)
    if (c == L'/') c = L'\\';
  handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return false;
  std::wstring service_name = wide(name);
  h.service = CreateServiceW(h.manager, service_name.c_str(), service_name.c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, image_path.c_str(),
                             nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h.service) {
    if (GetLastError() != ERROR_SERVICE_EXISTS) return false;
    // A service of that name (a driver left by an earlier run, or stopped by a repair) is
    // pointed at this driver and started again.
    h.service = OpenServiceW(h.manager, service_name.c_str(), SERVICE_ALL_ACCESS);
    if (!h.service ||
        !ChangeServiceConfigW(h.service, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE,
                              image_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      return false;
  }
  {
    std::lock_guard lock(g_lock);
    g_registered.insert(name);
  }
  DWORD state = state_of(h.service);
  if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) return true;
  return StartServiceW(h.service, 0, nullptr) != FALSE;
}

bool remove_driver_service(const std::string& name) {
  handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return false;
  h.service = OpenServiceW(h.manager, wide(name).c_str(), SERVICE_ALL_ACCESS);
  if (!h.service) return false;
  if (state_of(h.service) != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    ControlService(h.service, SERVICE_CONTROL_STOP, &status);
  }
  return DeleteService(h.service) != FALSE;
}

bool driver_service_running(const std::string& name) {
  handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) return false;
  h.service = OpenServiceW(h.manager, wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!h.service) return false;
  win32::ServiceRecord r;
  if (!win32::ReadServiceRecord(wide(name), r) || r.type != SERVICE_KERNEL_DRIVER) return false;
  return state_of(h.service) == SERVICE_RUNNING;
}

bool driver_service_exists(const std::string& name) {
  win32::ServiceRecord r;
  return win32::ReadServiceRecord(wide(name), r) && r.type == SERVICE_KERNEL_DRIVER;
}

void set_driver_service_running(const std::string& name, bool running) {
  win32::ServiceRecord r;
  if (!win32::ReadServiceRecord(wide(name), r)) return;
  r.state = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  r.process_id = 0;
  r.check_point = 0;
  r.pending_left = 0;
  win32::WriteServiceRecord(r);
}

void forget_driver_services() {
  std::set<std::string> names;
  {
    std::lock_guard lock(g_lock);
    names.swap(g_registered);
  }
  for (const std::string& name : names) win32::DeleteServiceRecord(wide(name));
}

}  // namespace nfapi::internal

// Service control manager over records under the machine root (win32/services.h).
#include "win32/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.h"
#include "win32/clock.h"
#include "win32/codepage.h"
#include "win32/fail_calls.h"
#include "win32/paths.h"

struct SC_HANDLE__ {
  bool manager = false;
  std::wstring name;
  DWORD access = 0;
};

namespace win32 {
namespace {

std::atomic<int> g_open{0};

std::string folder() { return MachineRoot() + "/services"; }

// A service's name as its record is named: lower case.
std::string record_name(const std::wstring& name) {
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return WideToUtf8(lower);
}

std::string file_of(const std::wstring& name) { return folder() + "/" + record_name(name) + ".svc"; }

unsigned long num(const std::string& v) { return std::strtoul(v.c_str(), nullptr, 10); }

// The store lock of one service's record for one read-modify-write of it, so that what another
// process changed meanwhile (a start, a stop, a query that moved a pending state on, a deletion)
// is never written over. Each record has its own: a call on one service never waits for a call
// on another.
class RecordLock : public StoreLock {
 public:
  explicit RecordLock(const std::wstring& name) : StoreLock(StoreLockName("service", record_name(name))) {}
  // False with the last error set when not held: the database is locked (another process held
  // the record past the bound), or the lock's own error.
  bool Held() const {
    if (!held()) SetLastError(failure(ERROR_SERVICE_DATABASE_LOCKED));
    return held();
  }
};

}  // namespace

bool ReadServiceRecord(const std::wstring& name, ServiceRecord& r) {
  std::ifstream in(file_of(name));
  if (!in) return false;
  r = ServiceRecord{};
  r.name = name;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "name") r.name = Utf8ToWide(v);
    else if (k == "type") r.type = num(v);
    else if (k == "start_type") r.start_type = num(v);
    else if (k == "image_path") r.image_path = Utf8ToWide(v);
    else if (k == "display_name") r.display_name = Utf8ToWide(v);
    else if (k == "group") r.group = Utf8ToWide(v);
    else if (k == "state") r.state = num(v);
    else if (k == "process_id") r.process_id = num(v);
    else if (k == "run_pid") r.run_pid = num(v);
    else if (k == "exit_code") r.exit_code = num(v);
    else if (k == "wait_hint") r.wait_hint = num(v);
    else if (k == "check_point") r.check_point = num(v);
    else if (k == "start_polls") r.start_polls = static_cast<int>(num(v));
    else if (k == "stop_polls") r.stop_polls = static_cast<int>(num(v));
    else if (k == "start_error") r.start_error = num(v);
    else if (k == "stuck") r.stuck = v == "1";
    else if (k == "pending_left") r.pending_left = static_cast<int>(num(v));
  }
  return true;
}

bool WriteServiceRecord(const ServiceRecord& r) {
  MakeDirs(folder());
  std::ostringstream out;
  out << "name=" << WideToUtf8(r.name) << "\ntype=" << r.type << "\nstart_type=" << r.start_type
      << "\nimage_path=" << WideToUtf8(r.image_path) << "\ndisplay_name=" << WideToUtf8(r.display_name)
      << "\ngroup=" << WideToUtf8(r.group) << "\nstate=" << r.state << "\nprocess_id=" << r.process_id
      << "\nrun_pid=" << r.run_pid << "\nexit_code=" << r.exit_code << "\nwait_hint=" << r.wait_hint
      << "\ncheck_point=" << r.check_point << "\nstart_polls=" << r.start_polls << "\nstop_polls=" << r.stop_polls
      << "\nstart_error=" << r.start_error << "\nstuck=" << (r.stuck ? 1 : 0) << "\npending_left=" << r.pending_left
      << "\n";
  std::string path = file_of(r.name);
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                    std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << out.str();
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool DeleteServiceRecord(const std::wstring& name) { return std::remove(file_of(name).c_str()) == 0; }

int OpenServiceHandleCount() { return g_open.load(); }

}  // namespace win32

using win32::ServiceRecord;

namespace {

SC_HANDLE make(bool manager, const std::wstring& name, DWORD access) {
  auto* h = new SC_HANDLE__{manager, name, access};
  ++win32::g_open;
  return h;
}

bool pending(const ServiceRecord& r) { return r.state == SERVICE_START_PENDING || r.state == SERVICE_STOP_PENDING; }

// Moves a pending state on by one query.
void advance(ServiceRecord& r) {
  if (!pending(r)) return;
  if (r.stuck) return;
  if (r.pending_left > 0) {
    --r.pending_left;
    ++r.check_point;
    return;
  }
  if (r.state == SERVICE_START_PENDING) {
    r.state = SERVICE_RUNNING;
    r.process_id = r.type == SERVICE_KERNEL_DRIVER ? 0 : (r.run_pid ? r.run_pid : 4000 + static_cast<DWORD>(r.name.size()));
  } else {
    r.state = SERVICE_STOPPED;
    r.process_id = 0;
  }
  r.check_point = 0;
}

bool need(SC_HANDLE h, DWORD access) {
  if (!h || h->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((h->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const wchar_t*, const wchar_t*, DWORD access) {
  if (win32::ShouldFailCall("OpenSCManagerW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return make(true, L"", access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* name, DWORD access) {
  if (!manager || !manager->manager || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ServiceRecord r;
  if (win32::ShouldFailCall("OpenServiceW") || !win32::ReadServiceRecord(name, r)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return make(false, r.name, access == SERVICE_ALL_ACCESS ? 0xFFFFFFFF : access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  return OpenServiceW(manager, name ? win32::Utf8ToWide(name).c_str() : nullptr, access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* name, const wchar_t* display, DWORD access, DWORD type,
                         DWORD start_type, DWORD, const wchar_t* image_path, const wchar_t* group, LPDWORD,
                         const wchar_t*, const wchar_t*, const wchar_t*) {
  if (!manager || !manager->manager || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  win32::MakeDirs(win32::folder());
  win32::RecordLock lock(name);
  if (!lock.Held()) return nullptr;
  ServiceRecord r;
  if (win32::ReadServiceRecord(name, r)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  r = ServiceRecord{};
  r.name = name;
  r.display_name = display ? display : L"";
  r.type = type;
  r.start_type = start_type;
  r.image_path = image_path ? image_path : L"";
  r.group = group ? group : L"";
  if (win32::ShouldFailCall("CreateServiceW") || !win32::WriteServiceRecord(r)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return make(false, r.name, access == SERVICE_ALL_ACCESS ? 0xFFFFFFFF : access);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  --win32::g_open;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size, LPDWORD needed) {
  if (!need(service, SERVICE_QUERY_STATUS)) return FALSE;
  if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (level != SC_STATUS_PROCESS_INFO || !buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ServiceRecord r;
  if (win32::ShouldFailCall("QueryServiceStatusEx") || !win32::ReadServiceRecord(service->name, r)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  // Only a pending state moves on, under the record's lock; a settled record is answered as read
  // (records are replaced whole) and not written again, so its query never waits for a writer.
  if (pending(r)) {
    win32::RecordLock lock(service->name);
    if (!lock.Held()) return FALSE;
    if (!win32::ReadServiceRecord(service->name, r)) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return FALSE;
    }
    if (pending(r)) {
      advance(r);
      win32::WriteServiceRecord(r);
    }
  }
  SERVICE_STATUS_PROCESS s{};
  s.dwServiceType = r.type;
  s.dwCurrentState = r.state;
  s.dwControlsAccepted = r.state == SERVICE_RUNNING ? 1 : 0;
  s.dwWin32ExitCode = r.exit_code;
  s.dwCheckPoint = r.check_point;
  s.dwWaitHint = r.wait_hint;
  s.dwProcessId = r.process_id;
  std::memcpy(buffer, &s, sizeof s);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, const wchar_t**) {
  if (!need(service, SERVICE_START)) return FALSE;
  win32::RecordLock lock(service->name);
  if (!lock.Held()) return FALSE;
  ServiceRecord r;
  if (!win32::ReadServiceRecord(service->name, r)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (r.state != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  if (r.start_type == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  if (r.start_error || win32::ShouldFailCall("StartServiceW")) {
    SetLastError(r.start_error ? r.start_error : ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
  }
  r.state = SERVICE_START_PENDING;
  r.pending_left = r.start_polls;
  r.check_point = 0;
  if (r.start_polls == 0 && !r.stuck) advance(r);
  return win32::WriteServiceRecord(r) ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  if (!need(service, SERVICE_STOP)) return FALSE;
  win32::RecordLock lock(service->name);
  if (!lock.Held()) return FALSE;
  ServiceRecord r;
  if (!win32::ReadServiceRecord(service->name, r)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  if (control != SERVICE_CONTROL_STOP || win32::ShouldFailCall("ControlService")) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  if (r.state == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  r.state = SERVICE_STOP_PENDING;
  r.pending_left = r.stop_polls;
  r.check_point = 0;
  if (r.stop_polls == 0 && !r.stuck) advance(r);
  win32::WriteServiceRecord(r);
  if (status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = r.type;
    status->dwCurrentState = r.state;
    status->dwWaitHint = r.wait_hint;
  }
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start_type, DWORD, const wchar_t* image_path,
                          const wchar_t* group, LPDWORD, const wchar_t*, const wchar_t*, const wchar_t*,
                          const wchar_t* display) {
  if (!need(service, SERVICE_CHANGE_CONFIG)) return FALSE;
  win32::RecordLock lock(service->name);
  if (!lock.Held()) return FALSE;
  ServiceRecord r;
  if (win32::ShouldFailCall("ChangeServiceConfigW") || !win32::ReadServiceRecord(service->name, r)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (type != SERVICE_NO_CHANGE) r.type = type;
  if (start_type != SERVICE_NO_CHANGE) r.start_type = start_type;
  if (image_path) r.image_path = image_path;
  if (group) r.group = group;
  if (display) r.display_name = display;
  return win32::WriteServiceRecord(r) ? TRUE : FALSE;
}

BOOL DeleteService(SC_HANDLE service) {
  if (!need(service, DELETE)) return FALSE;
  win32::RecordLock lock(service->name);
  if (!lock.Held()) return FALSE;
  if (win32::ShouldFailCall("DeleteService") || !win32::DeleteServiceRecord(service->name)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  return TRUE;
}

void Sleep(DWORD ms) {
  if (win32::FakeClockActive()) {
    win32::AdvanceFakeClock(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

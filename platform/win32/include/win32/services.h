// The service control manager over a service database under the machine root, and Sleep.
//
// Every service is a record <root>/services/<name lower-case>.svc ("key=value" lines): type,
// start type, image path, display name, load-order group, and its run state (state, process id,
// exit code, wait hint, check point). A record may script its transitions:
//   start_polls=N   StartServiceW leaves it START_PENDING for N status queries, then RUNNING
//   stop_polls=N    ControlService(STOP) leaves it STOP_PENDING for N queries, then STOPPED
//   start_error=E   StartServiceW fails with error E (a disabled service fails with 1058)
//   stuck=1         a pending state never ends and its check point never moves
// Queries advance the script; the check point counts up while pending.
// Sleep waits on the layer's clock: with a fake clock it moves the clock instead of waiting.
//
// Thread-safety: any thread, any number of processes; every call reads the record afresh, a call
// that changes it reads and rewrites it under the record's own store lock (win32/store_lock.h),
// and writes are atomic renames. A call that finds the record's lock held by another writer past
// the bound fails with ERROR_SERVICE_DATABASE_LOCKED and changes nothing.
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/types.h"

#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_DATABASE_LOCKED 1055L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L

#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SC_MANAGER_CONNECT 0x0001
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_ALL_ACCESS 0xF01FF
#ifndef DELETE
#define DELETE 0x00010000L
#endif

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_NO_CHANGE 0xffffffff

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTROL_STOP 0x00000001

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

SC_HANDLE OpenSCManagerW(const wchar_t* machine, const wchar_t* database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* name, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* name, const wchar_t* display, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, const wchar_t* image_path, const wchar_t* group,
                         LPDWORD tag, const wchar_t* dependencies, const wchar_t* account, const wchar_t* password);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size, LPDWORD needed);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const wchar_t** argv);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start_type, DWORD error_control,
                          const wchar_t* image_path, const wchar_t* group, LPDWORD tag, const wchar_t* dependencies,
                          const wchar_t* account, const wchar_t* password, const wchar_t* display);
BOOL DeleteService(SC_HANDLE service);
void Sleep(DWORD ms);

namespace win32 {

struct ServiceRecord {
  std::wstring name;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  std::wstring image_path;
  std::wstring display_name;
  std::wstring group;
  DWORD state = SERVICE_STOPPED;
  DWORD process_id = 0;   // given while running (a kernel driver has none)
  DWORD run_pid = 0;      // the process id a start gives (0: one is made up)
  DWORD exit_code = 0;
  DWORD wait_hint = 2000;
  DWORD check_point = 0;
  int start_polls = 0;
  int stop_polls = 0;
  DWORD start_error = 0;
  bool stuck = false;
  int pending_left = 0;   // queries until the pending state ends
};

// Reads or writes a record (the name decides the file); false when absent or unwritable.
bool ReadServiceRecord(const std::wstring& name, ServiceRecord& record);
bool WriteServiceRecord(const ServiceRecord& record);
bool DeleteServiceRecord(const std::wstring& name);
// Service handles (manager and services) open in this process.
int OpenServiceHandleCount();

}  // namespace win32

// A program the store tests start several times at once: each copy makes `count` changes to one
// store of the machine, each by one call that reports success or failure.
//   storewriter <machine root> <store> <prefix> <count> [<stop at>]
//   profile    key <prefix><i> = "v<i>" in section "s" of C:\cfg\local_setting.ini
//   registry   value <prefix><i> = "v<i>" (REG_SZ) of HKCU\Software\Kestrun\Writers
//   proxy      the proxy flags of connection "<prefix><i>" set to i + 1
//   records    a recorded call, WinExec("<prefix><i>"), appended to the machine's records
//   service    one status query of the service "Writers", which must be pending: each query
//              moves its check point on by one
// Each change prints "ok <i>", or "failed <i> <Windows error>". With <stop at> = k, change k stops
// the writer (SIGSTOP) once it holds the store's lock, after printing "holding <k>": a writer
// stopped inside its write until the test continues it.
// Exit code 0 when every call reported success, 1 when one failed, 2 on bad arguments.
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>
#include <win32/records.h>
#include <win32/registry.h>
#include <win32/services.h>
#include <win32/store_lock.h>
#include <win32/wininet.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Each returns ERROR_SUCCESS or the call's error.
DWORD WriteProfile(const std::wstring& name, int i) {
  return WritePrivateProfileStringW(L"s", name.c_str(), (L"v" + std::to_wstring(i)).c_str(),
                                    L"C:\\cfg\\local_setting.ini")
             ? ERROR_SUCCESS
             : GetLastError();
}

DWORD WriteRegistry(const std::wstring& name, int i) {
  HKEY key = nullptr;
  if (LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun\\Writers", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
      r != ERROR_SUCCESS) {
    return static_cast<DWORD>(r);
  }
  const std::wstring value = L"v" + std::to_wstring(i);
  const LSTATUS r = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return static_cast<DWORD>(r);
}

DWORD WriteProxy(const std::wstring& name, int i) {
  INTERNET_PER_CONN_OPTIONW option{};
  option.dwOption = INTERNET_PER_CONN_FLAGS;
  option.Value.dwValue = static_cast<DWORD>(i + 1);
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = const_cast<wchar_t*>(name.c_str());
  list.dwOptionCount = 1;
  list.pOptions = &option;
  return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) ? ERROR_SUCCESS
                                                                                                  : GetLastError();
}

DWORD RecordCall(const std::wstring& name, int) {
  return WinExec(win32::WideToUtf8(name).c_str(), 0) >= 32 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

DWORD QueryService(const std::wstring&, int) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = scm ? OpenServiceW(scm, L"Writers", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  DWORD error = ERROR_SUCCESS;
  if (!service || !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                        sizeof status, &needed)) {
    error = GetLastError();
  } else if (status.dwCurrentState != SERVICE_START_PENDING) {
    error = ERROR_GEN_FAILURE;  // not pending any more
  }
  if (service) CloseServiceHandle(service);
  if (scm) CloseServiceHandle(scm);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  win32::SetMachineRoot(argv[1]);
  std::function<DWORD(const std::wstring&, int)> write;
  if (std::strcmp(argv[2], "profile") == 0) write = WriteProfile;
  else if (std::strcmp(argv[2], "registry") == 0) write = WriteRegistry;
  else if (std::strcmp(argv[2], "proxy") == 0) write = WriteProxy;
  else if (std::strcmp(argv[2], "records") == 0) write = RecordCall;
  else if (std::strcmp(argv[2], "service") == 0) write = QueryService;
  else return 2;
  const std::wstring prefix = win32::Utf8ToWide(argv[3]);
  const int count = std::atoi(argv[4]);
  const int stop_at = argc == 6 ? std::atoi(argv[5]) : -1;
  int current = -1;
  win32::SetStoreLockHookForTest([&current, stop_at](const std::string&) {
    if (current != stop_at) return;
    current = -1;  // once
    std::printf("holding %d\n", stop_at);
    std::fflush(stdout);
    raise(SIGSTOP);
  });
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    current = i;
    const DWORD error = write(prefix + std::to_wstring(i), i);
    if (error == ERROR_SUCCESS) {
      std::printf("ok %d\n", i);
    } else {
      std::printf("failed %d %u\n", i, static_cast<unsigned>(error));
      ++failed;
    }
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}

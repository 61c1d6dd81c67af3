// A program the store tests start several times at once: each copy makes `count` changes to one
// store of the machine, each by one call that reports success or failure.
//   storewriter <machine root> <store> <prefix> <count> [<stop at>]
//   profile    key <prefix><i> = "v<i>" in section "s" of C:\cfg\local_setting.ini
//   registry   value <prefix><i> = "v<i>" (REG_SZ) of HKCU\Software\Kestrun\Writers
//   proxy      the proxy flags of connection "<prefix><i>" set to i + 1
//   records    a recorded call, WinExec("<prefix><i>"), appended to the machine's records
//   service    one status query of the service "Writers", which must be pending: each query
//              moves its check point on by one
// and a neighbour of each kind, another store beside it: "profile-other" (the file
// C:\cfg\other_setting.ini of the same folder), "registry-hklm" (the same key in HKLM) and
// "service-other" (the pending service "Others").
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
#include <map>
#include <string>

namespace {

// Each returns ERROR_SUCCESS or the call's error.
DWORD WriteProfile(const wchar_t* file, const std::wstring& name, int i) {
  return WritePrivateProfileStringW(L"s", name.c_str(), (L"v" + std::to_wstring(i)).c_str(), file) ? ERROR_SUCCESS
                                                                                                   : GetLastError();
}

DWORD WriteRegistry(HKEY hive, const std::wstring& name, int i) {
  HKEY key = nullptr;
  if (LSTATUS r = RegCreateKeyExW(hive, L"Software\\Kestrun\\Writers", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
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

DWORD QueryService(const wchar_t* name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = scm ? OpenServiceW(scm, name, SERVICE_QUERY_STATUS) : nullptr;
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
  using Write = std::function<DWORD(const std::wstring&, int)>;
  const std::map<std::string, Write> stores = {
      {"profile", [](const std::wstring& n, int i) { return WriteProfile(L"C:\\cfg\\local_setting.ini", n, i); }},
      {"profile-other", [](const std::wstring& n, int i) { return WriteProfile(L"C:\\cfg\\other_setting.ini", n, i); }},
      {"registry", [](const std::wstring& n, int i) { return WriteRegistry(HKEY_CURRENT_USER, n, i); }},
      {"registry-hklm", [](const std::wstring& n, int i) { return WriteRegistry(HKEY_LOCAL_MACHINE, n, i); }},
      {"proxy", WriteProxy},
      {"records", RecordCall},
      {"service", [](const std::wstring&, int) { return QueryService(L"Writers"); }},
      {"service-other", [](const std::wstring&, int) { return QueryService(L"Others"); }},
  };
  const auto store = stores.find(argv[2]);
  if (store == stores.end()) return 2;
  const Write& write = store->second;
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

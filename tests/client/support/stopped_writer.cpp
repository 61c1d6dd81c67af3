// A writer of one store of the machine that stops itself (SIGSTOP, as Ctrl-Z stops a program) in
// the middle of its write: it holds the store's lock, its new file is written and not yet in
// place. The test lets it go on with SIGCONT; it then finishes its write and ends.
//   stopped_writer <machine root> profile <file> <section> <key> <value>
//   stopped_writer <machine root> registry HKLM|HKCU <subkey> <value name> <text>
//   stopped_writer <machine root> proxy <connection>
//   stopped_writer <machine root> service <name>
// The store's own call makes the write, so the lock is the one the platform takes, wherever it
// keeps it: every store puts its new file in place with rename() while it holds its lock, and
// this program's rename() stops first (once, for the write it was armed for). Before stopping it
// prints "stopped" on its standard output; after its write, "written" or "failed <error>".
// Exit code 0 when the write succeeded, 1 when it failed, 2 on bad arguments.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <windows.h>
#include <win32/paths.h>
#include <win32/registry.h>
#include <win32/services.h>
#include <win32/wininet.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_armed{false};

std::wstring W(const char* s) { return win32::Utf8ToWide(s); }

bool WriteProfile(char** a) {
  g_armed = true;
  return WritePrivateProfileStringW(W(a[1]).c_str(), W(a[2]).c_str(), W(a[3]).c_str(), W(a[0]).c_str()) != FALSE;
}

bool WriteRegistry(char** a) {
  HKEY hive = std::strcmp(a[0], "HKLM") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY key = nullptr;
  if (RegCreateKeyExW(hive, W(a[1]).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring text = W(a[3]);
  g_armed = true;
  const LSTATUS r = RegSetValueExW(key, W(a[2]).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(r));
  return r == ERROR_SUCCESS;
}

bool WriteProxy(char** a) {
  std::wstring name = W(a[0]);
  INTERNET_PER_CONN_OPTIONW option{};
  option.dwOption = INTERNET_PER_CONN_FLAGS;
  option.Value.dwValue = PROXY_TYPE_DIRECT;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = name.data();
  list.dwOptionCount = 1;
  list.pOptions = &option;
  g_armed = true;
  return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) != FALSE;
}

bool WriteService(char** a) {
  const std::wstring name = W(a[0]);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (!service) {
    service = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\Windows\\System32\\drivers\\w.sys",
                             nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool ok = false;
  if (service) {
    g_armed = true;
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, (name + L" (stopped writer)").c_str()) != FALSE;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return ok;
}

}  // namespace

// Every store of the platform puts a new file in place with this call while it holds its lock.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_armed.exchange(false)) {
    std::fputs("stopped\n", stdout);
    std::fflush(stdout);
    raise(SIGSTOP);
  }
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // A process group of its own, whose parent (the test) is outside it: the group is never an
  // orphaned one, which the kernel would wake with SIGHUP and SIGCONT while the writer is
  // stopped, when some other process of the test's group ends.
  setpgid(0, 0);
  win32::SetMachineRoot(argv[1]);
  const std::string store = argv[2];
  char** a = argv + 3;
  const int n = argc - 3;
  bool ok;
  if (store == "profile" && n == 4) ok = WriteProfile(a);
  else if (store == "registry" && n == 4) ok = WriteRegistry(a);
  else if (store == "proxy" && n == 1) ok = WriteProxy(a);
  else if (store == "service" && n == 1) ok = WriteService(a);
  else return 2;
  if (ok) std::printf("written\n");
  else std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
  std::fflush(stdout);
  return ok ? 0 : 1;
}

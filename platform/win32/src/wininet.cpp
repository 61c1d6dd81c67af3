// WinINet per-connection options, the RAS phone book, the process heap and system message
// texts over the recorded machine state (win32/wininet.h).
#include "win32/wininet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/paths.h"
#include "win32/records.h"

namespace {

std::mutex g_lock;

std::string machine_folder() { return win32::MachineRoot() + "/machine"; }
std::string ras_file() { return machine_folder() + "/ras_entries"; }
std::string proxy_file() { return machine_folder() + "/inet_proxy"; }

// Whole-file replacement through a temporary file of this writer's own, so a reader never sees
// half a file.
bool replace_file(const std::string& path, const std::string& text) {
  return win32::MakeDirs(machine_folder()) && win32::AtomicWriteFile(path, text);
}

std::vector<win32::RasEntryRecord> read_entries() {
  std::vector<win32::RasEntryRecord> out;
  std::ifstream in(ras_file());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    win32::RasEntryRecord r;
    size_t bar = line.rfind('|');
    if (bar != std::string::npos) {
      r.set_option_error = static_cast<DWORD>(std::strtoul(line.c_str() + bar + 1, nullptr, 10));
      line.resize(bar);
    }
    r.name = win32::Utf8ToWide(line);
    out.push_back(r);
  }
  return out;
}

std::map<std::wstring, DWORD> read_flags() {
  std::map<std::wstring, DWORD> out;
  std::ifstream in(proxy_file());
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.rfind('|');
    if (bar == std::string::npos) continue;
    out[win32::Utf8ToWide(line.substr(0, bar))] = static_cast<DWORD>(std::strtoul(line.c_str() + bar + 1, nullptr, 10));
  }
  return out;
}

// The failure the phone book scripts for a connection (0: none).
DWORD scripted_error(const std::wstring& connection) {
  if (connection.empty()) return 0;
  for (const auto& e : read_entries())
    if (e.name == connection) return e.set_option_error;
  return 0;
}

struct heap_tag {};
heap_tag g_heap;

}  // namespace

BOOL InternetSetOptionW(HINTERNET, DWORD option, void* buffer, DWORD length) {
  if (win32::ShouldFailCall("InternetSetOptionW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  switch (option) {
    case INTERNET_OPTION_PER_CONNECTION_OPTION: {
      auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
      if (!list || length < sizeof *list || list->dwSize != sizeof *list ||
          (list->dwOptionCount && !list->pOptions)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      std::wstring connection = list->pszConnection ? list->pszConnection : L"";
      {
        std::lock_guard<std::mutex> guard(g_lock);
        if (DWORD error = scripted_error(connection)) {
          SetLastError(error);
          return FALSE;
        }
      }
      // Other processes and threads set their connections' flags too: the flags' store lock for
      // the read-modify-write keeps theirs (taken before g_lock, so that this process's readers
      // never wait for another process).
      win32::StoreLock lock("inet_proxy.lock");
      if (!lock.held()) {
        SetLastError(lock.failure(ERROR_SHARING_VIOLATION));
        return FALSE;
      }
      std::lock_guard<std::mutex> guard(g_lock);
      auto flags = read_flags();
      std::string name = win32::WideToUtf8(connection);
      for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        if (list->pOptions[i].dwOption != INTERNET_PER_CONN_FLAGS) continue;
        flags[connection] = list->pOptions[i].Value.dwValue;
        win32::Record("InternetSetOption " + name + "|PER_CONN_FLAGS=" + std::to_string(list->pOptions[i].Value.dwValue));
      }
      std::string text;
      for (const auto& [n, f] : flags) text += win32::WideToUtf8(n) + "|" + std::to_string(f) + "\n";
      if (!replace_file(proxy_file(), text)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      return TRUE;
    }
    case INTERNET_OPTION_PROXY_SETTINGS_CHANGED:
      win32::Record("InternetSetOption PROXY_SETTINGS_CHANGED");
      return TRUE;
    case INTERNET_OPTION_SETTINGS_CHANGED:
      win32::Record("InternetSetOption SETTINGS_CHANGED");
      return TRUE;
    case INTERNET_OPTION_REFRESH:
      win32::Record("InternetSetOption REFRESH");
      return TRUE;
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
}

DWORD RasEnumEntriesW(const wchar_t*, const wchar_t*, LPRASENTRYNAMEW entries, DWORD* size, DWORD* count) {
  if (!size || !count) return ERROR_INVALID_PARAMETER;
  std::vector<win32::RasEntryRecord> book;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    book = read_entries();
  }
  *count = static_cast<DWORD>(book.size());
  if (win32::ShouldFailCall("RasEnumEntriesW")) return ERROR_CANNOT_OPEN_PHONEBOOK;
  DWORD needed = static_cast<DWORD>(book.size() * sizeof(RASENTRYNAMEW));
  if (entries && *size >= sizeof(RASENTRYNAMEW) && entries->dwSize != sizeof(RASENTRYNAMEW))
    return ERROR_INVALID_SIZE;
  if (!entries || *size < needed) {
    *size = needed;
    return book.empty() ? ERROR_SUCCESS : ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < book.size(); ++i) {
    RASENTRYNAMEW& e = entries[i];
    e.dwSize = sizeof e;
    size_t n = std::min<size_t>(book[i].name.size(), RAS_MaxEntryName);
    std::wmemcpy(e.szEntryName, book[i].name.c_str(), n);
    e.szEntryName[n] = 0;
    e.dwFlags = 0;
    e.szPhonebookPath[0] = 0;
  }
  *size = needed;
  return ERROR_SUCCESS;
}

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(&g_heap); }

void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
  if (heap != GetProcessHeap() || win32::ShouldFailCall("HeapAlloc")) return nullptr;
  void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  return p;
}

BOOL HeapFree(HANDLE heap, DWORD, void* memory) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(memory);
  return TRUE;
}

DWORD FormatMessageA(DWORD flags, const void*, DWORD id, DWORD, char* buffer, DWORD size, void*) {
  static const std::map<DWORD, const char*> texts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_BUFFER_TOO_SMALL, "The buffer is too small."},
      {ERROR_CANNOT_OPEN_PHONEBOOK, "The system could not find the phone book file."},
      {ERROR_INTERNET_INVALID_OPTION, "The option is invalid."},
  };
  auto it = texts.find(id);
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || it == texts.end()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::string text = std::string(it->second) + "\r\n";
  if (!buffer || size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

namespace win32 {

bool WriteRasEntries(const std::vector<RasEntryRecord>& entries) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (entries.empty()) {
    std::remove(ras_file().c_str());
    return true;
  }
  std::string text;
  for (const auto& e : entries) {
    text += WideToUtf8(e.name);
    if (e.set_option_error) text += "|" + std::to_string(e.set_option_error);
    text += "\n";
  }
  return replace_file(ras_file(), text);
}

std::vector<RasEntryRecord> ReadRasEntries() {
  std::lock_guard<std::mutex> guard(g_lock);
  return read_entries();
}

DWORD ConnectionProxyFlags(const std::wstring& connection) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto flags = read_flags();
  auto it = flags.find(connection);
  return it == flags.end() ? 0 : it->second;
}

}  // namespace win32

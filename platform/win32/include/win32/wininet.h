// WinINet per-connection proxy options and the dial-up/VPN phone book, over recorded machine
// state below the machine root:
//   <root>/machine/ras_entries   one phone-book entry a line: "name" or "name|error", where a
//                                 number after the bar is the error InternetSetOptionW answers
//                                 for that connection (a broken entry);
//   <root>/machine/inet_proxy    one line per connection whose options were set: "name|flags"
//                                 (the default connection's name is empty).
// Every option call is also recorded (records.h): "InternetSetOption <name>|PER_CONN_FLAGS=<n>",
// "InternetSetOption PROXY_SETTINGS_CHANGED", "InternetSetOption REFRESH".
// Injected failures (fail_calls.h): "InternetSetOptionW" (every option call),
// "RasEnumEntriesW" (ERROR_CANNOT_OPEN_PHONEBOOK, the count still reported), "HeapAlloc".
//
// Thread-safety: any thread; the state files are replaced whole under one lock.
#pragma once
#include <string>
#include <vector>

#include "win32/types.h"

typedef void* HINTERNET;

#define INTERNET_OPTION_REFRESH 37
#define INTERNET_OPTION_SETTINGS_CHANGED 39
#define INTERNET_OPTION_PER_CONNECTION_OPTION 75
#define INTERNET_OPTION_PROXY_SETTINGS_CHANGED 95
#define INTERNET_PER_CONN_FLAGS 1
#define PROXY_TYPE_DIRECT 0x00000001
#define PROXY_TYPE_PROXY 0x00000002
#define PROXY_TYPE_AUTO_PROXY_URL 0x00000004
#define PROXY_TYPE_AUTO_DETECT 0x00000008
#define ERROR_BUFFER_TOO_SMALL 603L
#define ERROR_CANNOT_OPEN_PHONEBOOK 621L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define RAS_MaxEntryName 256
#define HEAP_ZERO_MEMORY 0x00000008
#ifndef ERROR_INVALID_SIZE
#define ERROR_INVALID_SIZE 632L
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

typedef struct {
  DWORD dwOption;
  union {
    DWORD dwValue;
    wchar_t* pszValue;
    FILETIME ftValue;
  } Value;
} INTERNET_PER_CONN_OPTIONW, *LPINTERNET_PER_CONN_OPTIONW;

typedef struct {
  DWORD dwSize;
  wchar_t* pszConnection;  // null: the default connection (LAN)
  DWORD dwOptionCount;
  DWORD dwOptionError;
  LPINTERNET_PER_CONN_OPTIONW pOptions;
} INTERNET_PER_CONN_OPTION_LISTW, *LPINTERNET_PER_CONN_OPTION_LISTW;

typedef struct {
  DWORD dwSize;
  wchar_t szEntryName[RAS_MaxEntryName + 1];
  DWORD dwFlags;
  wchar_t szPhonebookPath[MAX_PATH + 1];
} RASENTRYNAMEW, *LPRASENTRYNAMEW;

// Only INTERNET_OPTION_PER_CONNECTION_OPTION (INTERNET_PER_CONN_FLAGS is kept, other options
// are accepted and ignored), INTERNET_OPTION_PROXY_SETTINGS_CHANGED, INTERNET_OPTION_SETTINGS_CHANGED
// and INTERNET_OPTION_REFRESH; anything else fails with ERROR_INTERNET_INVALID_OPTION. Setting
// the flags fails with ERROR_SHARING_VIOLATION, changing nothing, when another writer holds the
// flags' store lock past the bound (win32/store_lock.h).
BOOL InternetSetOptionW(HINTERNET internet, DWORD option, void* buffer, DWORD length);

// The phone book's entries. With no buffer or too small a one: ERROR_BUFFER_TOO_SMALL, the
// needed size in *size and the count in *entries; every entry's dwSize must be
// sizeof(RASENTRYNAMEW) (else ERROR_INVALID_SIZE).
DWORD RasEnumEntriesW(const wchar_t* reserved, const wchar_t* phonebook, LPRASENTRYNAMEW entries, DWORD* size,
                      DWORD* count);

HANDLE GetProcessHeap();
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* memory);

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
// FORMAT_MESSAGE_FROM_SYSTEM only: the system's text of a few known errors, "\r\n" ended;
// 0 with ERROR_MR_MID_NOT_FOUND for others.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char* buffer, DWORD size,
                     void* arguments);

namespace win32 {

struct RasEntryRecord {
  std::wstring name;
  DWORD set_option_error = 0;  // non-zero: InternetSetOptionW fails with it for this connection
};
// Replaces the phone book (an empty list removes it).
bool WriteRasEntries(const std::vector<RasEntryRecord>& entries);
std::vector<RasEntryRecord> ReadRasEntries();
// The flags last set for a connection ("" is the default one); 0 when never set.
DWORD ConnectionProxyFlags(const std::wstring& connection);

}  // namespace win32

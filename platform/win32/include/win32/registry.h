// The registry: a file-backed store under the machine root (<root>/registry/<hive>.reg, one
// text file per hive), with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and
// HKEY_USERS. Every call sees what other processes (and the kregtool command) wrote: a hive is
// re-read when its file changed, and a write rewrites the hive under the hive's store lock
// (win32/store_lock.h) through a temporary file and a rename, so a reader never meets a
// half-written hive. A write that finds the lock held by another writer past the bound returns
// ERROR_SHARING_VIOLATION and changes nothing.
//
// Views: HKLM\SOFTWARE exists twice. The 64-bit view is the key itself; the 32-bit view is
// HKLM\SOFTWARE\WOW6432Node (where 32-bit programs' keys physically live). KEY_WOW64_32KEY or
// KEY_WOW64_64KEY choose a view; a call with neither uses the process's own view, which is the
// 32-bit one, since the system's programs are 32-bit programs on 64-bit Windows
// (win32::SetProcessIs32Bit(false) makes plain calls use the 64-bit view). HKCU\Software is
// shared by both views, as on Windows 7 and later.
//
// Names of keys and values are compared without case; subkeys and values are enumerated
// sorted without case (the order Windows shows). Wide data is counted in bytes of this
// platform's wchar_t (4 bytes): a REG_SZ of "ab" set with its NUL is 12 bytes here.
//
// A hive file that is not well formed (no header line, a line of neither kind, a value before
// any key, a bad escape or hexadecimal digit, an empty key path part, a last line without its
// line end) is not read at all: every call on that hive fails with ERROR_BADDB, as for a
// corrupt hive on Windows, the file is never rewritten, and a message naming the file and line
// goes to the debugger output (once until the file changes) and RegistryCorruptionMessage().
//
// Thread-safety: any thread; one key handle may be used from several threads.
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/types.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_KEY_DELETED 1018L

// RegOpenKeyExW: opens an existing key (subKey may be null or empty: a new handle to hKey);
// ERROR_FILE_NOT_FOUND when it does not exist, ERROR_INVALID_HANDLE for a bad hKey.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
// RegCreateKeyExW: opens or creates the key and its missing parents; disposition tells which.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM sam, const void* security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options,
                        REGSAM sam, const void* security, PHKEY result, LPDWORD disposition);
// RegCloseKey: releases a handle (predefined roots close as a no-op).
LSTATUS RegCloseKey(HKEY hKey);
// RegQueryValueExW: type and data of a value (null/empty name: the key's default value).
// A null data pointer asks for the size only; a buffer too small gives ERROR_MORE_DATA with
// *cbData set to the size needed; ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cbData);
// RegQueryValueExA: the same; string values are converted to ANSI (code page 936) bytes.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cbData);
// RegSetValueExW: stores type and bytes (string types: cbData bytes of wchar_t text).
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
// RegSetValueExA: the same; string data is ANSI text converted to wide.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
// RegDeleteValueW / RegDeleteKeyW (a key without subkeys) / RegDeleteTreeW (a whole subtree).
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR name);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM sam, DWORD reserved);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey);
// RegEnumKeyExW: the index-th subkey name (sorted without case); *cchName is in characters,
// in: buffer size with room for the NUL, out: the name's length without it. ERROR_MORE_DATA
// when it does not fit, ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved,
                      LPWSTR cls, LPDWORD cchClass, PFILETIME lastWrite);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved,
                      LPSTR cls, LPDWORD cchClass, PFILETIME lastWrite);
// RegEnumValueW: the index-th value (sorted without case) with its type and data.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD cbData);
// RegQueryInfoKeyW: counts and longest lengths (names in characters without the NUL, data in
// bytes); any out pointer may be null.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR cls, LPDWORD cchClass, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                         LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptor, PFILETIME lastWrite);
// RegGetValueW is not provided; call RegOpenKeyExW and RegQueryValueExW.

namespace win32 {

// Whether this process is a 32-bit program (its plain registry calls see the 32-bit view).
// Default true. Affects only calls made afterwards.
void SetProcessIs32Bit(bool is32);
bool ProcessIs32Bit();

// The message of the last hive found corrupt ("registry hive <file> is corrupt at line N: ..."),
// empty when none was.
std::string RegistryCorruptionMessage();

// The hive file of a predefined root ("HKLM" ...), for tools and tests.
std::string RegistryHiveFile(HKEY root);

}  // namespace win32

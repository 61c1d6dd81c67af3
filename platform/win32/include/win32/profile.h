// Profile (INI) calls with Windows semantics: section and key names compared without case,
// blanks around names and values trimmed, one pair of surrounding quotes stripped from a value
// read, output cut at the buffer size with Windows' return values, the file (not its folder)
// created on the first write, a missing file or key giving the default.
//
// On-disk encoding: a file starting with the UTF-16LE byte-order mark is read and rewritten as
// UTF-16LE; one starting with the UTF-8 mark, or valid UTF-8, as UTF-8; anything else as ANSI
// (code page 936, the client's ANSI). A file created by a write is UTF-8 without a mark: for
// ASCII content that is byte for byte what Windows writes (ANSI), and unlike ANSI it keeps
// every character of a wide value (Windows would turn the ones outside the code page into
// '?'). Lines end with CR LF. Each call reads the file afresh and a write replaces it through
// a temporary file and a rename, so a reader never sees half a file.
//
// Thread-safety: any thread; the writes of one file, in this process or another, take turns by
// the file's own store lock (win32/store_lock.h) held for the read-modify-write, so programs
// writing different keys of one file keep each other's keys, however many write at once, and a
// writer of another file never waits for them. A write that cannot take the lock within the bound
// fails (GetLastError: ERROR_SHARING_VIOLATION when another writer held it) and writes nothing.
#pragma once
#include <functional>

#include "win32/types.h"

// GetPrivateProfileStringW: copies the value (or the default) into the buffer, cut to size-1
// characters, and returns the characters copied. With a null section: all section names, each
// NUL-terminated, list ended by a second NUL; with a null key: the section's key names likewise;
// a list that does not fit is cut and returns size-2. Missing file: the default.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue,
                               LPWSTR buffer, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName);
// GetPrivateProfileIntW: the value's leading decimal number (optional sign, "0x" hexadecimal),
// 0 for a value without digits, the default when the key or file is missing.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// WritePrivateProfileStringW: sets key = value (appending the section or key when missing);
// a null value deletes the key, a null key deletes the section. FALSE with GetLastError when
// the file cannot be written (missing folder: ERROR_PATH_NOT_FOUND; read-only file:
// ERROR_ACCESS_DENIED; another writer held the file's store lock past the bound:
// ERROR_SHARING_VIOLATION, the file as that writer leaves it, win32/store_lock.h).
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
// GetPrivateProfileSectionW: "key=value\0...\0\0" of a section (raw lines, trimmed).
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);

namespace win32 {
// Test hook: called by each profile write of this process while it holds the lock, between
// reading the file and writing it back (empty: none).
void SetProfileWriteHookForTest(std::function<void()> hook);
}  // namespace win32

// The C runtime's file opening as Windows does it, over a stdio FILE*:
//  - text mode (the default, or "t"): reading turns CR LF into LF and a byte 0x1A ends the
//    read; writing turns LF into CR LF. fseek/ftell count bytes on disk, as on Windows.
//  - binary mode ("b"): bytes as they are.
//  - ",ccs=UTF-8" (text mode only): a file that is empty when opened for writing or appending
//    gets the UTF-8 byte-order mark first, and a mark at the start is skipped when reading.
//    Difference from Windows: glibc cannot make such a translating stream wide-oriented, so
//    fputws / fwprintf / fgetws fail on it; write wide text with win32::WriteWide (its UTF-8
//    bytes, LF still becoming CR LF) and read it with win32::ReadWideLine. Narrow calls
//    (fputs, fprintf, fread, fgets) work on every stream. ",ccs=UNICODE" / "UTF-16LE" are not
//    supported here (null, errno EINVAL).
// Paths are Windows spellings mapped by win32::MapPath; the sharing flag is accepted and not
// enforced. Close the FILE* with fclose as usual.
// Note: wide printf on Linux takes "%ls" for a wide string where Windows' "%s" means wide.
// Read-only files (win32/file.h) refuse to open for writing with errno EACCES.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "win32/types.h"

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
typedef int errno_t;

// _wfopen / _wfsopen: open with a Windows mode string ("r", "w", "a", "r+", "w+", "a+", with
// "t" or "b", optionally ",ccs=UTF-8"); null with errno set on failure.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int shareFlag);
errno_t _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);
// _fsopen / fopen_s: the narrow forms (ANSI path in code page 936).
FILE* _fsopen(const char* path, const char* mode, int shareFlag);
errno_t fopen_s(FILE** file, const char* path, const char* mode);

namespace win32 {

// Reads a whole file as the text-mode C runtime would hand it over (CR LF -> LF, stops at
// 0x1A); false when it cannot be opened. For readers that use streams on Windows.
bool ReadTextFile(std::wstring_view path, std::string* content);
// Writes bytes in text mode (LF -> CR LF), replacing the file (or appending); false on error.
bool WriteTextFile(std::wstring_view path, std::string_view content, bool append = false);
// Writes wide text to a stream opened with ",ccs=UTF-8" (as fputws would on Windows).
bool WriteWide(FILE* file, std::wstring_view text);
// Reads one line (up to and including LF) of such a stream as wide text; false at the end.
bool ReadWideLine(FILE* file, std::wstring* line);
// The translations themselves, for callers that hold the bytes already.
std::string TextModeDecode(std::string_view disk_bytes);  // CR LF -> LF, cut at 0x1A
std::string TextModeEncode(std::string_view text);        // LF -> CR LF

}  // namespace win32

// Code-page conversion. Wide text here is UTF-32 (wchar_t is 32-bit on Linux): every count
// in wide characters counts code points, not UTF-16 units. Where a format needs UTF-16, use
// win32::WideToUtf16 / Utf16ToWide.
// Code pages: CP_ACP and CP_OEMCP are 936 (the client reads ANSI as GBK), 936 is GBK through
// iconv ("CP936": 0x80 is the euro sign), 65001 is UTF-8 (done here: invalid input gives one
// U+FFFD per bad byte, as Windows does, or ERROR_NO_UNICODE_TRANSLATION with
// MB_ERR_INVALID_CHARS), 1200 is not a multi-byte page; any other number is tried as iconv
// "CP<n>". A character GBK cannot hold becomes '?' (the default character).
#pragma once
#include <string>
#include <string_view>

#include "win32/error.h"
#include "win32/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// MultiByteToWideChar: with cchWide 0 returns the characters needed; otherwise converts and
// returns the characters written, or 0 with ERROR_INSUFFICIENT_BUFFER when they do not fit.
// cbMulti -1 converts up to and including the NUL (counted in the result).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int cbMulti, LPWSTR wide,
                        int cchWide);
// WideCharToMultiByte: the same in the other direction; usedDefault (not allowed for 65001)
// tells whether a character was replaced by the default character.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multi,
                        int cbMulti, LPCSTR defaultChar, BOOL* usedDefault);
// GetACP: 936.
UINT GetACP();

namespace win32 {

std::u16string WideToUtf16(std::wstring_view text);  // surrogate pairs for code points > 0xFFFF
std::wstring Utf16ToWide(std::u16string_view text);  // lone surrogates become U+FFFD
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);      // U+FFFD per bad byte
std::string WideToAnsi(std::wstring_view text);      // code page 936
std::wstring AnsiToWide(std::string_view text);

}  // namespace win32

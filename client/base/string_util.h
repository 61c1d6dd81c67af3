// Text helpers shared by the whole client (and linked into Orrikel): code-page conversions,
// printf-style formatting into strings, ASCII case mapping, trimming, replacing, splitting,
// case-insensitive prefix and suffix tests, URL percent-encoding and date-time parsing.
//
// None of them keeps state, takes a lock or reports an error: a failure gives an empty or
// unchanged result. They may be called from any thread. This file pair depends on nothing of the
// client but the Win32 layer's code-page calls, so a program can link it alone.
//
// Wide strings hold one UTF-16 unit per character on Windows; here wchar_t is 32-bit and a wide
// string holds code points. Case mapping and case-insensitive comparison touch the ASCII letters
// only. The trim set is " \r\n\t".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Code page numbers used by the client.
constexpr unsigned int kCodePageGbk = 936;
constexpr unsigned int kCodePageUtf8 = 65001;

// --- Conversions (a null pointer, or a conversion that yields nothing, gives an empty string) ---
std::wstring MultiByteToWide(const char* text, int length, unsigned int codePage);
std::string WideToMultiByte(const wchar_t* text, int length, unsigned int codePage);
std::wstring GbkToWide(const char* text);          // NUL-terminated, code page 936
std::wstring GbkToWide(std::string text);          // up to the first NUL
std::string WideToGbk(const wchar_t* text);
std::string WideToGbk(std::wstring text);
std::wstring Utf8ToWide(const char* text);         // invalid bytes become U+FFFD, one per byte
std::wstring Utf8ToWide(std::string text);
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(std::wstring text);
std::string Utf8ToGbk(std::string text);           // WideToGbk(Utf8ToWide(text))
bool IsUtf8Text(const std::string& text);          // valid UTF-8 (an empty text is)

// --- Formatting ---
// The format follows the Windows C runtime: in FormatString "%s" is a narrow string and "%S" a
// wide one; in FormatWString "%s" is a wide string and "%S" (or "%hs") a narrow one; "%ld"/"%lu"/
// "%lx" take a 32-bit value (Windows long); "%I64d" is a 64-bit value. The result holds at most
// 64512 characters; longer output is cut there. Large outputs are built on the heap.
// A string of the other width ("%S" and friends) is converted by the C library, which handles
// ASCII text only here; pass non-ASCII text in the format's own width.
std::string FormatString(const char* format, ...);
std::wstring FormatWString(const wchar_t* format, ...);
std::wstring IntToWString(int32_t value);         // "%d"
// The C runtime's decimal reading of a number's leading characters (atoi, _wtoi): white space
// skipped, an optional sign, the digits up to the first other character; no digits give 0, a
// value beyond 32 bits the nearest 32-bit value.
int32_t DecimalPrefixToInt(const std::string& text);
int32_t DecimalPrefixToInt(const std::wstring& text);

// --- Case, trimming, replacing ---
std::string ToLowerString(const std::string& text);
std::wstring ToLowerWString(const std::wstring& text);
std::wstring ToUpperWString(const std::wstring& text);
std::string TrimString(std::string text);
std::wstring TrimWString(std::wstring text);
// Replaces every occurrence, left to right; text put in is never searched again.
void ReplaceAllWString(std::wstring& text, const std::wstring& find, const std::wstring& put);
// Non-overlapping occurrences of `find` in `text` replaced by `put`; returns their count.
int32_t ReplaceAllString(const std::string& find, const std::string& put, std::string& text);

// --- Splitting (all append to `out`; only SplitWStringNoCase empties it first) ---
// Pieces between separators, empty ones left out; a text without the separator appends nothing.
void SplitString(std::string text, char separator, std::vector<std::string>& out);
// As SplitString, but a non-empty text holding no separator is its own single piece: for lists
// whose one entry is written without a separator ("5" is the list of game 5).
void SplitStringOrWhole(std::string text, char separator, std::vector<std::string>& out);
// Positional fields: every piece, empty ones kept in their place (so the fields after an empty
// one keep their positions), and the piece after the last separator; a non-empty text without
// the separator is one field, an empty text gives none.
void SplitFieldsInPlace(const std::string& text, char separator, std::vector<std::string>& out);
// Trims first; every piece including empty ones; no separator gives the whole trimmed text.
void SplitTrimmedString(std::string text, char separator, std::vector<std::string>& out);
// Every piece including empty ones, and always the piece after the last separator.
void SplitWString(std::wstring text, wchar_t separator, std::vector<std::wstring>& out);
// Pieces between case-insensitive occurrences of `separator`, empty ones left out; returns the
// vector's size.
int32_t SplitWStringNoCase(const std::wstring& text, std::vector<std::wstring>& out,
                           const std::wstring& separator);

// --- Comparisons (false when either text is null or empty) ---
// True when the shorter text is a case-insensitive prefix (suffix) of the longer one.
bool StartsWithNoCaseWString(const wchar_t* a, const wchar_t* b);
bool StartsWithNoCaseWString(const std::wstring& a, const std::wstring& b);
bool EndsWithNoCaseWString(const wchar_t* a, const wchar_t* b);
bool EndsWithNoCaseWString(const std::wstring& a, const std::wstring& b);
bool EndsWithNoCaseString(const char* a, const char* b);
bool EndsWithNoCaseString(const std::string& a, const std::string& b);

// --- Others ---
// Letters, digits and "-_.~" stay; every other byte becomes "%XX" (upper-case hex).
std::string UrlEncode(const std::string& text);
// "%d-%d-%d %d:%d:%d" (time part optional) read as local time of the machine's time zone, out-of-
// range fields normalised (2020-02-30 is 1 March). Text that does not start with a date gives
// kParseDateTimeFailed.
constexpr int64_t kParseDateTimeFailed = -1;
int64_t ParseDateTime(const std::string& text);

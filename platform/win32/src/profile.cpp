#include "win32/profile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/file.h"
#include "win32/paths.h"
#include "win32/store_lock.h"

namespace win32 {
namespace {

// How a profile file is stored (see profile.h): kept on rewrite.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kAnsi };

struct ProfileFile {
  bool exists = false;
  Encoding encoding = Encoding::kUtf8;
  std::vector<std::wstring> lines;  // without line ends
};

std::mutex g_hook_lock;
std::function<void()> g_write_hook;  // see SetProfileWriteHookForTest (g_hook_lock held)

const wchar_t kBlanks[] = L" \t\r";

std::wstring Trim(std::wstring_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::wstring_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return std::wstring(s.substr(b, e - b + 1));
}

bool ValidUtf8(std::string_view s) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             nullptr, 0) > 0;
}

std::wstring Decode(const std::string& bytes, Encoding* enc) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    *enc = Encoding::kUtf16Le;
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return Utf16ToWide(u);
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *enc = Encoding::kUtf8Bom;
    return Utf8ToWide(std::string_view(bytes).substr(3));
  }
  if (bytes.empty() || ValidUtf8(bytes)) {
    *enc = Encoding::kUtf8;
    return Utf8ToWide(bytes);
  }
  *enc = Encoding::kAnsi;
  return AnsiToWide(bytes);
}

std::string Encode(const std::wstring& text, Encoding enc) {
  switch (enc) {
    case Encoding::kUtf16Le: {
      std::string out = "\xFF\xFE";
      for (char16_t u : WideToUtf16(text)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      }
      return out;
    }
    case Encoding::kUtf8Bom:
      return "\xEF\xBB\xBF" + WideToUtf8(text);
    case Encoding::kAnsi:
      return WideToAnsi(text);
    default:
      return WideToUtf8(text);
  }
}

ProfileFile Load(const std::string& path) {
  ProfileFile f;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return f;
  f.exists = true;
  std::wstring text = Decode(bytes, &f.encoding);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(L'\n', i);
    if (j == std::wstring::npos) j = text.size();
    std::wstring line = text.substr(i, j - i);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    f.lines.push_back(line);
    i = j + 1;
  }
  return f;
}

// "[name]" -> true and the trimmed name (text up to the first ']').
bool SectionName(const std::wstring& line, std::wstring* name) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] != L'[') return false;
  size_t close = t.find(L']');
  *name = Trim(t.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

// "key=value" -> true with the trimmed key and value (comment lines are no keys).
bool KeyLine(const std::wstring& line, std::wstring* key, std::wstring* value) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] == L';' || t[0] == L'[') return false;
  size_t eq = t.find(L'=');
  if (eq == std::wstring::npos) return false;
  *key = Trim(t.substr(0, eq));
  if (value) *value = Trim(t.substr(eq + 1));
  return true;
}

// Index range [begin, end) of the lines of the first section named `section`; begin is
// the header line. False when there is none.
bool FindSection(const ProfileFile& f, const std::wstring& section, size_t* begin, size_t* end) {
  std::wstring name;
  for (size_t i = 0; i < f.lines.size(); ++i) {
    if (SectionName(f.lines[i], &name) && EqualNoCase(name, section)) {
      size_t j = i + 1;
      std::wstring other;
      while (j < f.lines.size() && !SectionName(f.lines[j], &other)) ++j;
      *begin = i;
      *end = j;
      return true;
    }
  }
  return false;
}

std::wstring StripQuotes(const std::wstring& v) {
  if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The text a read hands out: a value, or a list of names each ended by NUL (is_list).
// False when the key (or, for a list, the file) is missing: the caller uses the default.
bool Lookup(const std::wstring& file, const wchar_t* section, const wchar_t* key,
            std::wstring* out, bool* is_list) {
  ProfileFile f = Load(MapPath(file));
  out->clear();
  *is_list = !section || !key;
  std::wstring name;
  if (!section) {
    for (const auto& line : f.lines) {
      if (SectionName(line, &name)) *out += name + L'\0';
    }
    return f.exists;
  }
  size_t b, e;
  if (!FindSection(f, Trim(section), &b, &e)) return !key && f.exists;
  std::wstring k, v;
  if (!key) {
    for (size_t i = b + 1; i < e; ++i) {
      if (KeyLine(f.lines[i], &k, nullptr)) *out += k + L'\0';
    }
    return true;
  }
  std::wstring want = Trim(key);
  for (size_t i = b + 1; i < e; ++i) {
    if (KeyLine(f.lines[i], &k, &v) && EqualNoCase(k, want)) {
      *out = StripQuotes(v);
      return true;
    }
  }
  return false;
}

// Windows' buffer rules: a value is cut to size-1 characters and returns what was copied;
// a list that does not fit is cut, ended by two NULs, and returns size-2.
template <typename Ch>
DWORD CopyOut(const std::basic_string<Ch>& s, bool is_list, Ch* buf, DWORD size) {
  if (!buf || size == 0) return 0;
  if (!is_list) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n * sizeof(Ch));
    buf[n] = 0;
    if (n < s.size()) SetLastError(ERROR_MORE_DATA);
    return static_cast<DWORD>(n);
  }
  if (s.size() + 1 <= size) {
    std::memcpy(buf, s.data(), s.size() * sizeof(Ch));
    buf[s.size()] = 0;
    if (s.empty() && size > 1) buf[1] = 0;
    return static_cast<DWORD>(s.size());
  }
  if (size < 2) {
    buf[0] = 0;
    return 0;
  }
  std::memcpy(buf, s.data(), (size - 2) * sizeof(Ch));
  buf[size - 2] = 0;
  buf[size - 1] = 0;
  SetLastError(ERROR_MORE_DATA);
  return size - 2;
}

std::wstring DefaultText(const wchar_t* def) {
  std::wstring d = def ? def : L"";
  while (!d.empty() && (d.back() == L' ' || d.back() == L'\t')) d.pop_back();
  return d;
}

UINT ParseInt(const std::wstring& v) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == L'-' || v[i] == L'+')) neg = v[i++] == L'-';
  uint32_t n = 0;
  if (i + 1 < v.size() && v[i] == L'0' && (v[i + 1] == L'x' || v[i + 1] == L'X')) {
    for (i += 2; i < v.size(); ++i) {
      wchar_t c = v[i];
      int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                                  : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
      if (d < 0) break;
      n = n * 16 + static_cast<uint32_t>(d);
    }
  } else {
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i) n = n * 10 + static_cast<uint32_t>(v[i] - L'0');
  }
  return neg ? static_cast<UINT>(0u - n) : n;
}

// The store lock of the profile file at `linux_path`: its folder's real path and its name
// without case.
std::string ProfileLockName(const std::string& linux_path) {
  std::string folder = ParentOf(linux_path);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real)) folder = real;
  const std::string name = linux_path.substr(linux_path.find_last_of('/') + 1);
  return StoreLockName("profile", folder + "/" + WideToUtf8Path(FoldString(Utf8ToWidePath(name))));
}

BOOL Write(const std::wstring& file, const wchar_t* section, const wchar_t* key,
           const wchar_t* value) {
  if (!section) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = MapPath(file);
  if (IsWriteProtected(path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Other writers of this file, in this process or another, wait for the whole read-modify-write
  // (writers of other files do not): the file's own store lock, named by its folder and its name
  // without case, as every write replaces the file itself.
  StoreLock lock(ProfileLockName(path));
  if (!lock.held()) {
    SetLastError(lock.failure(ERROR_SHARING_VIOLATION));
    return FALSE;
  }
  // A writer that came first may have made the file under another spelling meanwhile.
  path = MapPath(file);
  if (IsReadOnlyFile(path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ProfileFile f = Load(path);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(g_hook_lock);
    hook = g_write_hook;
  }
  if (hook) hook();
  std::wstring sect = Trim(section);
  size_t b, e;
  bool have = FindSection(f, sect, &b, &e);
  if (!key) {  // delete the section
    if (!have) return TRUE;
    f.lines.erase(f.lines.begin() + static_cast<long>(b), f.lines.begin() + static_cast<long>(e));
  } else {
    std::wstring k = Trim(key), fk, fv;
    if (!have) {
      if (!value) return TRUE;
      // A file whose last line is unfinished text must not swallow the new header.
      while (!f.lines.empty() && f.lines.back().empty()) f.lines.pop_back();
      f.lines.push_back(L"[" + sect + L"]");
      f.lines.push_back(k + L"=" + value);
    } else {
      size_t found = e, last = b;
      for (size_t i = b + 1; i < e; ++i) {
        if (!Trim(f.lines[i]).empty()) last = i;
        if (found == e && KeyLine(f.lines[i], &fk, &fv) && EqualNoCase(fk, k)) found = i;
      }
      if (found != e) {
        if (value) f.lines[found] = fk + L"=" + value;
        else f.lines.erase(f.lines.begin() + static_cast<long>(found));
      } else if (value) {
        f.lines.insert(f.lines.begin() + static_cast<long>(last + 1), k + L"=" + value);
      } else {
        return TRUE;  // deleting a missing key
      }
    }
  }
  while (!f.lines.empty() && f.lines.back().empty()) f.lines.pop_back();
  std::wstring text;
  for (const auto& line : f.lines) text += line + L"\r\n";
  if (!AtomicWriteFile(path, Encode(text, f.exists ? f.encoding : Encoding::kUtf8))) {
    SetLastError(ErrnoToWin32(errno, path));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::wstring A2W(LPCSTR s) { return AnsiToWide(s); }

}  // namespace

void SetProfileWriteHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(g_hook_lock);
  g_write_hook = std::move(hook);
}

}  // namespace win32

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue,
                               LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  std::wstring out;
  bool is_list = false;
  if (!win32::Lookup(fileName ? fileName : L"win.ini", section, key, &out, &is_list)) {
    out = is_list ? std::wstring() : win32::DefaultText(defaultValue);
  }
  SetLastError(ERROR_SUCCESS);
  return win32::CopyOut(out, is_list, buffer, size);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName) {
  std::wstring ws = section ? win32::A2W(section) : L"", wk = key ? win32::A2W(key) : L"";
  std::wstring wd = defaultValue ? win32::A2W(defaultValue) : L"";
  std::wstring out;
  bool is_list = false;
  if (!win32::Lookup(fileName ? win32::A2W(fileName) : L"win.ini", section ? ws.c_str() : nullptr,
                     key ? wk.c_str() : nullptr, &out, &is_list)) {
    out = is_list ? std::wstring() : win32::DefaultText(wd.c_str());
  }
  SetLastError(ERROR_SUCCESS);
  return win32::CopyOut(win32::WideToAnsi(out), is_list, buffer, size);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  std::wstring out;
  bool is_list = false;
  if (!section || !key ||
      !win32::Lookup(fileName ? fileName : L"win.ini", section, key, &out, &is_list)) {
    return static_cast<UINT>(defaultValue);
  }
  return win32::ParseInt(out);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  if (!section || !key) return static_cast<UINT>(defaultValue);
  return GetPrivateProfileIntW(win32::A2W(section).c_str(), win32::A2W(key).c_str(), defaultValue,
                               fileName ? win32::A2W(fileName).c_str() : nullptr);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  return win32::Write(fileName ? fileName : L"win.ini", section, key, value);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  std::wstring ws = section ? win32::A2W(section) : L"", wk = key ? win32::A2W(key) : L"";
  std::wstring wv = value ? win32::A2W(value) : L"";
  return win32::Write(fileName ? win32::A2W(fileName) : L"win.ini", section ? ws.c_str() : nullptr,
                      key ? wk.c_str() : nullptr, value ? wv.c_str() : nullptr);
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  win32::ProfileFile f = win32::Load(win32::MapPath(fileName ? fileName : L"win.ini"));
  std::wstring out;
  size_t b, e;
  if (section && win32::FindSection(f, win32::Trim(section), &b, &e)) {
    for (size_t i = b + 1; i < e; ++i) {
      std::wstring t = win32::Trim(f.lines[i]);
      if (!t.empty() && t[0] != L';') out += t + L'\0';
    }
  }
  return win32::CopyOut(out, true, buffer, size);
}

#include "win32/registry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win32/clock.h"
#include "win32/codepage.h"
#include "win32/debug.h"
#include "win32/paths.h"
#include "win32/sysinfo.h"

namespace win32 {
namespace {

// ---- the tree of one hive ----

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string data;  // bytes as the wide calls see them (string types: wchar_t units)
};

struct Key {
  std::wstring name;
  std::map<std::wstring, std::unique_ptr<Key>> subkeys;  // by folded name: Windows order
  std::map<std::wstring, Value> values;                   // by folded name
  int64_t last_write_ms = 0;
};

bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

std::vector<std::wstring> SplitKeyPath(std::wstring_view path) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : path) {
    if (c == L'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

Key* Find(Key* root, const std::vector<std::wstring>& path) {
  Key* k = root;
  for (const auto& part : path) {
    auto it = k->subkeys.find(FoldString(part));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

// The key at `path` below `root`, made where missing with the keys on its way. A key made, and
// the key it was made in, get `stamp_ms` as their last write unless it is negative; `made`
// tells whether any was.
Key* MakePath(Key* root, const std::vector<std::wstring>& path, int64_t stamp_ms = -1, bool* made = nullptr) {
  Key* cur = root;
  for (const auto& part : path) {
    auto& slot = cur->subkeys[FoldString(part)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
      if (stamp_ms >= 0) slot->last_write_ms = cur->last_write_ms = stamp_ms;
      if (made) *made = true;
    }
    cur = slot.get();
  }
  return cur;
}

// ---- the hive file ----
// One line per key, "K<TAB>path<TAB>last write (ms since 1970)", followed by one line per
// value, "V<TAB>name<TAB>type<TAB>data", where string data is its UTF-8 text and other data
// hexadecimal. Names and text escape %, TAB, CR, LF, NUL and other controls as %XX.

std::string Escape(std::wstring_view w) {
  std::string u = WideToUtf8(w), out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : u) {
    if (c < 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes Escape; false when a '%' is not followed by two hexadecimal digits.
bool Unescape(std::string_view s, std::wstring* text) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
    out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    i += 2;
  }
  *text = Utf8ToWide(out);
  return true;
}

std::wstring DataAsText(const std::string& data) {
  return std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
}

std::string TextAsData(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

void Serialize(const Key& k, const std::wstring& path, std::string* out) {
  *out += "K\t" + Escape(path) + "\t" + std::to_string(k.last_write_ms) + "\n";
  static const char hex[] = "0123456789abcdef";
  for (const auto& [folded, v] : k.values) {
    *out += "V\t" + Escape(v.name) + "\t" + std::to_string(v.type) + "\t";
    if (IsStringType(v.type)) {
      *out += Escape(DataAsText(v.data));
    } else {
      for (unsigned char c : v.data) {
        *out += hex[c >> 4];
        *out += hex[c & 15];
      }
    }
    *out += "\n";
  }
  for (const auto& [folded, sub] : k.subkeys) {
    Serialize(*sub, path.empty() ? sub->name : path + L"\\" + sub->name, out);
  }
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    size_t j = line.find('\t', i);
    f.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return f;
}

bool IsDecimal(std::string_view s, bool allow_sign) {
  if (allow_sign && !s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const char kHeader[] = "KESTRUN-REGISTRY 1";

// Reads a hive file's text into a tree. A file that is not well formed gives no tree at all:
// false, with the 1-based line and what is wrong with it, so that no call works on (and no
// write persists) part of a hive.
bool Parse(const std::string& text, std::unique_ptr<Key>* out, size_t* bad_line, std::string* why) {
  auto fail = [&](size_t line, const char* what) {
    *bad_line = line;
    *why = what;
    return false;
  };
  size_t header_end = text.find('\n');
  if (text.compare(0, header_end, kHeader) != 0) {
    return fail(1, header_end == std::string::npos && std::string_view(kHeader).substr(0, text.size()) == text
                       ? "the file ends inside its header line"
                       : "the header line \"KESTRUN-REGISTRY 1\" is missing");
  }
  if (text.back() != '\n') {
    return fail(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                "the last line has no line end: the file is cut short");
  }
  auto root = std::make_unique<Key>();
  Key* cur = nullptr;
  size_t line_number = 1;
  for (size_t i = header_end + 1; i < text.size();) {
    size_t j = text.find('\n', i);
    std::string_view line(text.data() + i, j - i);
    i = j + 1;
    ++line_number;
    auto f = SplitTabs(line);
    if (f[0] == "K") {
      std::wstring path;
      if (f.size() != 3) return fail(line_number, "a key line needs a path and a time");
      if (!Unescape(f[1], &path)) return fail(line_number, "a bad %-escape in the key path");
      if (!IsDecimal(f[2], true)) return fail(line_number, "the key's time is not a number");
      auto parts = SplitKeyPath(path);
      size_t separators = static_cast<size_t>(std::count(path.begin(), path.end(), L'\\'));
      if (!path.empty() && parts.size() != separators + 1) {
        return fail(line_number, "the key path has an empty part");
      }
      cur = MakePath(root.get(), parts);
      cur->last_write_ms = std::strtoll(std::string(f[2]).c_str(), nullptr, 10);
    } else if (f[0] == "V") {
      if (!cur) return fail(line_number, "a value line before any key line");
      if (f.size() != 4) return fail(line_number, "a value line needs a name, a type and data");
      Value v;
      if (!Unescape(f[1], &v.name)) return fail(line_number, "a bad %-escape in the value name");
      if (!IsDecimal(f[2], false) || std::strtoull(std::string(f[2]).c_str(), nullptr, 10) > 0xFFFFFFFFull) {
        return fail(line_number, "the value's type is not a number");
      }
      v.type = static_cast<DWORD>(std::strtoul(std::string(f[2]).c_str(), nullptr, 10));
      if (IsStringType(v.type)) {
        std::wstring data;
        if (!Unescape(f[3], &data)) return fail(line_number, "a bad %-escape in the value's text");
        v.data = TextAsData(data);
      } else {
        if (f[3].size() % 2) return fail(line_number, "the value's hexadecimal data has an odd length");
        for (size_t k = 0; k < f[3].size(); k += 2) {
          int hi = HexDigit(f[3][k]), lo = HexDigit(f[3][k + 1]);
          if (hi < 0 || lo < 0) return fail(line_number, "the value's data is not hexadecimal");
          v.data += static_cast<char>(hi * 16 + lo);
        }
      }
      cur->values[FoldString(v.name)] = std::move(v);
    } else {
      return fail(line_number, "neither a key line nor a value line");
    }
  }
  *out = std::move(root);
  return true;
}

// ---- hives: cached trees, refreshed when their file changes ----

enum HiveId { kHKCR, kHKCU, kHKLM, kHKU, kHiveCount };
const char* const kHiveNames[] = {"HKCR", "HKCU", "HKLM", "HKU"};

struct HiveCache {
  std::string file;  // the file the tree was read from (the root may change between tests)
  ino_t ino = 0;
  int64_t mtime_ns = -1;
  off_t size = -1;
  std::unique_ptr<Key> root;
  bool corrupt = false;  // the file as identified above is not well formed: no tree
};

std::mutex g_lock;  // guards the caches and the handle table
HiveCache g_hives[kHiveCount];

std::string HiveDir() { return MachineRoot() + "/registry"; }
std::string HivePath(int hive) { return HiveDir() + "/" + kHiveNames[hive] + ".reg"; }

std::string g_corruption;  // the last corrupt hive's message (g_lock held)
// Counts every rebuild or change of a tree (g_lock held): an enumeration cursor is only valid
// within one generation, as a change may free the node it stands on.
uint64_t g_generation = 0;

// True for a GUID in Windows' lower-case 8-4-4-4-12 form.
bool IsGuidText(const std::string& t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (t[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(t[i])))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// The machine's own GUID, made once as Windows makes it at installation (random, version 4) and
// kept in <root>/machine/machine_guid, so every process and every start of the machine reads the
// same one even before HKLM is first written. The file appears whole or not at all (linked into
// place), and the first of several processes making it at once wins. Empty when the record can
// be neither read nor made.
std::wstring MachineGuid() {
  const std::string folder = MachineRoot() + "/machine", file = folder + "/machine_guid";
  auto read = [&file]() -> std::wstring {
    std::string text;
    if (!ReadWholeFile(file, &text)) return L"";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return IsGuidText(text) ? Utf8ToWide(text) : L"";
  };
  if (access(file.c_str(), F_OK) == 0) return read();
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b) || !MakeDirs(folder)) return L"";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  static std::atomic<unsigned> counter{0};
  const std::string tmp = file + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode(file));
  if (fd < 0) return L"";
  const size_t length = std::strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
  close(fd);
  if (written) link(tmp.c_str(), file.c_str());  // EEXIST: another process made it first
  unlink(tmp.c_str());
  return read();
}

// What a machine's HKLM holds before anything was written to it, as Windows has it from its
// installation: the release and build of the Windows version record (both views), the machine's
// MachineGuid (64-bit view only), and an interface key under Tcpip for each of the machine's
// network adapters.
std::unique_ptr<Key> FreshMachineHive() {
  auto root = std::make_unique<Key>();
  auto make = [&root](const std::wstring& path) { return MakePath(root.get(), SplitKeyPath(path)); };
  auto set_text = [](Key* key, const std::wstring& name, const std::wstring& text) {
    Value v;
    v.name = name;
    v.type = REG_SZ;
    v.data = TextAsData(text + L'\0');
    key->values[FoldString(name)] = std::move(v);
  };
  WindowsVersion version = MachineWindowsVersion();
  for (const wchar_t* path : {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion"}) {
    Key* key = make(path);
    if (!version.display_version.empty()) set_text(key, L"DisplayVersion", version.display_version);
    set_text(key, L"CurrentBuild", version.current_build);
  }
  const std::wstring guid = MachineGuid();
  if (!guid.empty()) set_text(make(L"SOFTWARE\\Microsoft\\Cryptography"), L"MachineGuid", guid);
  for (const std::string& adapter : MachineAdapterNames())
    make(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + Utf8ToWide(adapter));
  return root;
}

// The current tree of a hive (g_lock held); null when its file is not well formed, which is
// then reported once (until the file changes) and left as it is. A hive without a file is
// empty, but for a fresh machine's HKLM.
Key* LoadHive(int hive, bool force) {
  HiveCache& c = g_hives[hive];
  std::string file = HivePath(hive);
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  int64_t mt = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
  bool same = c.file == file && ((!exists && c.size == -1) ||
                                 (exists && st.st_ino == c.ino && mt == c.mtime_ns && st.st_size == c.size));
  if (!force && same && (c.root || c.corrupt)) return c.root.get();
  bool reported = same && c.corrupt;
  std::string text;
  ++g_generation;
  c.root.reset();
  c.corrupt = false;
  c.file = file;
  if (exists && ReadWholeFile(file, &text)) {
    c.ino = st.st_ino;
    c.mtime_ns = mt;
    c.size = st.st_size;
    size_t line = 0;
    std::string why;
    if (!Parse(text, &c.root, &line, &why)) {
      c.corrupt = true;
      g_corruption = "registry hive " + file + " is corrupt at line " + std::to_string(line) + ": " + why +
                     "; it is left as it is";
      if (!reported) OutputDebugStringW(Utf8ToWide(g_corruption + "\n").c_str());
      return nullptr;
    }
  } else {
    c.root = !exists && hive == kHKLM ? FreshMachineHive() : std::make_unique<Key>();
    c.ino = 0;
    c.mtime_ns = -1;
    c.size = -1;
  }
  return c.root.get();
}

// Rewrites a hive from its tree (g_lock and the file lock held).
LSTATUS SaveHive(int hive) {
  HiveCache& c = g_hives[hive];
  std::string text = "KESTRUN-REGISTRY 1\n";
  Serialize(*c.root, L"", &text);
  std::string file = HivePath(hive);
  if (!MakePrivateDirs(HiveDir()) || !AtomicWriteFile(file, text)) {
    return static_cast<LSTATUS>(ErrnoToWin32(errno, file));
  }
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    c.ino = st.st_ino;
    c.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    c.size = st.st_size;
  }
  return ERROR_SUCCESS;
}

// The store lock of a hive's file: each hive is a store of its own, so a writer of HKCU never
// waits for one of HKLM.
std::string HiveLockName(int hive) { return StoreLockName("registry", kHiveNames[hive]); }

// ---- handles ----

struct OpenKey {
  int hive = 0;
  std::vector<std::wstring> path;  // physical path below the hive root
  REGSAM sam = 0;
  bool predefined = false;
};

std::map<uintptr_t, OpenKey> g_handles;
uintptr_t g_next_handle = 0x1000;
std::atomic<bool> g_is32{true};

bool Resolve(HKEY h, OpenKey* out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v >= 0x80000000u && v <= 0x80000003u) {
    out->hive = static_cast<int>(v - 0x80000000u);
    out->path.clear();
    out->sam = KEY_ALL_ACCESS;
    out->predefined = true;
    return true;
  }
  auto it = g_handles.find(v);
  if (it == g_handles.end()) return false;
  *out = it->second;
  return true;
}

// The physical path of `sub` below the key `base`, with the 32-bit view's redirection of
// HKLM\SOFTWARE to HKLM\SOFTWARE\WOW6432Node applied to paths that start at the hive root.
std::vector<std::wstring> PhysicalPath(const OpenKey& base, const wchar_t* sub, REGSAM sam) {
  std::vector<std::wstring> path = base.path;
  auto extra = SplitKeyPath(sub ? sub : L"");
  bool from_root = base.path.empty();
  path.insert(path.end(), extra.begin(), extra.end());
  bool view32 = (sam & KEY_WOW64_32KEY) ? true : (sam & KEY_WOW64_64KEY) ? false : g_is32.load();
  if (from_root && base.hive == kHKLM && view32 && !path.empty() &&
      EqualNoCase(path[0], L"SOFTWARE") && !(path.size() > 1 && EqualNoCase(path[1], L"WOW6432Node"))) {
    path.insert(path.begin() + 1, L"WOW6432Node");
  }
  return path;
}

HKEY NewHandle(const OpenKey& k) {
  uintptr_t v = g_next_handle;
  g_next_handle += 4;
  g_handles[v] = k;
  return reinterpret_cast<HKEY>(v);
}

// Looks up the key behind a handle for reading (g_lock held).
LSTATUS KeyOf(HKEY h, Key** key, OpenKey* info = nullptr) {
  OpenKey k;
  if (!Resolve(h, &k)) return ERROR_INVALID_HANDLE;
  Key* root = LoadHive(k.hive, false);
  if (!root) return ERROR_BADDB;
  Key* found = Find(root, k.path);
  if (!found) return ERROR_KEY_DELETED;
  *key = found;
  if (info) *info = k;
  return ERROR_SUCCESS;
}

// The hive a handle names; -1 when it names none.
int HiveOf(HKEY h) {
  std::lock_guard<std::mutex> guard(g_lock);
  OpenKey k;
  return Resolve(h, &k) ? k.hive : -1;
}

// Runs a change on the fresh tree of the handle's hive under both locks and saves it when
// `change` returns ERROR_SUCCESS and set *changed. The hive's store lock comes first and is waited
// for without g_lock, so that this process's readers never wait for another process's writer.
LSTATUS Modify(HKEY h, const std::function<LSTATUS(Key* key_of_handle, Key* root, const OpenKey&, bool* changed)>& change) {
  const int hive = HiveOf(h);
  if (hive < 0) return ERROR_INVALID_HANDLE;
  StoreLock file_lock(HiveLockName(hive));
  if (!file_lock.held()) return static_cast<LSTATUS>(file_lock.failure(ERROR_SHARING_VIOLATION));
  std::lock_guard<std::mutex> guard(g_lock);
  OpenKey k;
  if (!Resolve(h, &k)) return ERROR_INVALID_HANDLE;  // closed meanwhile
  Key* root = LoadHive(k.hive, true);
  if (!root) return ERROR_BADDB;  // never rewritten from a partial read
  Key* key = Find(root, k.path);
  if (!key) return ERROR_KEY_DELETED;
  bool changed = false;
  ++g_generation;
  LSTATUS r = change(key, root, k, &changed);
  if (r == ERROR_SUCCESS && changed) r = SaveHive(k.hive);
  if (r != ERROR_SUCCESS) g_hives[k.hive].root.reset();  // drop a tree the disk does not hold
  return r;
}

void ToFileTime(int64_t ms, PFILETIME ft) {
  if (!ft) return;
  uint64_t v = static_cast<uint64_t>(ms * 10000 + 116444736000000000LL);
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Copies value bytes out with Windows' size rules.
LSTATUS CopyData(const std::string& bytes, DWORD type, LPBYTE data, LPDWORD cbData, size_t unit) {
  DWORD size = static_cast<DWORD>(bytes.size());
  if (!data) {
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
  }
  if (!cbData) return ERROR_INVALID_PARAMETER;
  if (*cbData < size) {
    *cbData = size;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), size);
  // A string stored without its terminator gets one when there is room (not counted).
  if (IsStringType(type) && *cbData >= size + unit &&
      (size < unit || std::memcmp(bytes.data() + size - unit, "\0\0\0\0", unit) != 0)) {
    std::memset(data + size, 0, unit);
  }
  *cbData = size;
  return ERROR_SUCCESS;
}

std::wstring A2W(LPCSTR s) { return s ? AnsiToWide(s) : std::wstring(); }

LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR subKey, REGSAM sam, PHKEY result, LPDWORD disposition, bool create) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int hive = -1;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    OpenKey base;
    if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
    OpenKey k;
    k.hive = base.hive;
    k.sam = sam;
    k.path = PhysicalPath(base, subKey, sam);
    Key* root = LoadHive(k.hive, create);
    if (!root) return ERROR_BADDB;
    if (!Find(root, base.path)) return ERROR_KEY_DELETED;
    if (Find(root, k.path)) {
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      *result = NewHandle(k);
      return ERROR_SUCCESS;
    }
    if (!create) return ERROR_FILE_NOT_FOUND;
    hive = k.hive;
  }
  // Making the key is a change of the hive: its store lock first, without g_lock (as Modify).
  StoreLock file_lock(HiveLockName(hive));
  if (!file_lock.held()) return static_cast<LSTATUS>(file_lock.failure(ERROR_SHARING_VIOLATION));
  std::lock_guard<std::mutex> guard(g_lock);
  OpenKey base;
  if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;  // closed meanwhile
  OpenKey k;
  k.hive = base.hive;
  k.sam = sam;
  k.path = PhysicalPath(base, subKey, sam);
  Key* root = LoadHive(k.hive, true);
  if (!root) return ERROR_BADDB;
  if (!Find(root, base.path)) return ERROR_KEY_DELETED;  // another process deleted it meanwhile
  ++g_generation;
  bool made = false;
  MakePath(root, k.path, NowMs(), &made);
  if (made) {
    LSTATUS r = SaveHive(k.hive);
    if (r != ERROR_SUCCESS) {
      g_hives[k.hive].root.reset();
      return r;
    }
  }
  if (disposition) *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(k);
  return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY hKey, const std::wstring& name, DWORD type, std::string bytes) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    OpenKey k;
    if (Resolve(hKey, &k) && !k.predefined && !(k.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  }
  return Modify(hKey, [&](Key* key, Key*, const OpenKey&, bool* changed) {
    Value& v = key->values[FoldString(name)];
    if (v.name.empty()) v.name = name;
    v.type = type;
    v.data = std::move(bytes);
    key->last_write_ms = NowMs();
    *changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS DeleteKey(HKEY hKey, LPCWSTR subKey, REGSAM sam, bool tree) {
  std::vector<std::wstring> path;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    OpenKey base;
    if (!Resolve(hKey, &base)) return ERROR_INVALID_HANDLE;
    path = PhysicalPath(base, subKey, sam);
  }
  OpenKey target;
  return Modify(hKey, [&](Key*, Key* root, const OpenKey& base, bool* changed) -> LSTATUS {
    Key* key = Find(root, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    if (tree && path.size() == base.path.size()) {  // RegDeleteTree with no subkey: empty it
      key->subkeys.clear();
      key->values.clear();
      *changed = true;
      return ERROR_SUCCESS;
    }
    if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive root cannot go
    if (!tree && !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> parent_path(path.begin(), path.end() - 1);
    Key* parent = Find(root, parent_path);
    parent->subkeys.erase(FoldString(path.back()));
    parent->last_write_ms = NowMs();
    *changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

void SetProcessIs32Bit(bool is32) { g_is32 = is32; }
bool ProcessIs32Bit() { return g_is32; }

std::string RegistryCorruptionMessage() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_corruption;
}

std::string RegistryHiveFile(HKEY root) {
  uintptr_t v = reinterpret_cast<uintptr_t>(root);
  if (v < 0x80000000u || v > 0x80000003u) return {};
  return HivePath(static_cast<int>(v - 0x80000000u));
}

}  // namespace win32

using win32::g_lock;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  return win32::OpenOrCreate(hKey, subKey, sam, result, nullptr, false);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
  std::wstring w = win32::A2W(subKey);
  return RegOpenKeyExW(hKey, subKey ? w.c_str() : nullptr, options, sam, result);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM sam, const void*,
                        PHKEY result, LPDWORD disposition) {
  return win32::OpenOrCreate(hKey, subKey, sam, result, disposition, true);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM sam,
                        const void* security, PHKEY result, LPDWORD disposition) {
  std::wstring w = win32::A2W(subKey);
  return RegCreateKeyExW(hKey, subKey ? w.c_str() : nullptr, reserved, nullptr, options, sam,
                         security, result, disposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hKey);
  if (v >= 0x80000000u && v <= 0x80000003u) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(g_lock);
  return win32::g_handles.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  std::lock_guard<std::mutex> guard(g_lock);
  win32::Key* key;
  if (LSTATUS r = win32::KeyOf(hKey, &key); r != ERROR_SUCCESS) return r;
  auto it = key->values.find(win32::FoldString(name ? name : L""));
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = it->second.type;
  return win32::CopyData(it->second.data, it->second.type, data, cbData, sizeof(wchar_t));
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  std::wstring wname = win32::A2W(name);
  std::lock_guard<std::mutex> guard(g_lock);
  win32::Key* key;
  if (LSTATUS r = win32::KeyOf(hKey, &key); r != ERROR_SUCCESS) return r;
  auto it = key->values.find(win32::FoldString(wname));
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = it->second.type;
  std::string bytes = it->second.data;
  if (win32::IsStringType(it->second.type)) bytes = win32::WideToAnsi(win32::DataAsText(bytes));
  return win32::CopyData(bytes, it->second.type, data, cbData, 1);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_INVALID_PARAMETER;
  std::string bytes(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const BYTE*>("")), cbData);
  if (win32::IsStringType(type)) bytes.resize(bytes.size() / sizeof(wchar_t) * sizeof(wchar_t));
  return win32::SetValue(hKey, name ? name : L"", type, std::move(bytes));
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_INVALID_PARAMETER;
  std::string bytes(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const BYTE*>("")), cbData);
  if (win32::IsStringType(type)) bytes = win32::TextAsData(win32::AnsiToWide(bytes));
  return win32::SetValue(hKey, win32::A2W(name), type, std::move(bytes));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR name) {
  return win32::Modify(hKey, [&](win32::Key* key, win32::Key*, const win32::OpenKey&, bool* changed) -> LSTATUS {
    if (!key->values.erase(win32::FoldString(name ? name : L""))) return ERROR_FILE_NOT_FOUND;
    key->last_write_ms = win32::NowMs();
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return win32::DeleteKey(hKey, subKey, 0, false);
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM sam, DWORD) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return win32::DeleteKey(hKey, subKey, sam, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) { return win32::DeleteKey(hKey, subKey, 0, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR cls,
                      LPDWORD cchClass, PFILETIME lastWrite) {
  if (!name || !cchName) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  win32::Key* key;
  if (LSTATUS r = win32::KeyOf(hKey, &key); r != ERROR_SUCCESS) return r;
  if (index >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  // Enumerating index 0, 1, 2 ... steps one subkey on from the last call instead of walking
  // from the first each time, which made a scan of many subkeys quadratic.
  static struct {
    const win32::Key* key = nullptr;
    uint64_t generation = 0;
    DWORD index = 0;
    std::map<std::wstring, std::unique_ptr<win32::Key>>::iterator it;
  } cursor;
  std::map<std::wstring, std::unique_ptr<win32::Key>>::iterator it;
  if (cursor.key == key && cursor.generation == win32::g_generation && cursor.index + 1 == index) {
    it = std::next(cursor.it);
  } else if (cursor.key == key && cursor.generation == win32::g_generation && cursor.index == index) {
    it = cursor.it;
  } else {
    it = key->subkeys.begin();
    std::advance(it, index);
  }
  cursor = {key, win32::g_generation, index, it};
  const std::wstring& n = it->second->name;
  if (*cchName <= n.size()) return ERROR_MORE_DATA;
  std::wmemcpy(name, n.c_str(), n.size() + 1);
  *cchName = static_cast<DWORD>(n.size());
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  win32::ToFileTime(it->second->last_write_ms, lastWrite);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPSTR cls,
                      LPDWORD cchClass, PFILETIME lastWrite) {
  if (!name || !cchName) return ERROR_INVALID_PARAMETER;
  wchar_t wide[256];  // Windows caps key names at 255 characters
  DWORD wide_count = 256;
  if (LSTATUS r = RegEnumKeyExW(hKey, index, wide, &wide_count, nullptr, nullptr, nullptr, lastWrite);
      r != ERROR_SUCCESS) {
    return r;
  }
  std::string n = win32::WideToAnsi(std::wstring_view(wide, wide_count));
  if (*cchName <= n.size()) return ERROR_MORE_DATA;
  std::memcpy(name, n.c_str(), n.size() + 1);
  *cchName = static_cast<DWORD>(n.size());
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD cbData) {
  if (!name || !cchName) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  win32::Key* key;
  if (LSTATUS r = win32::KeyOf(hKey, &key); r != ERROR_SUCCESS) return r;
  if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  auto it = key->values.begin();
  std::advance(it, index);
  const win32::Value& v = it->second;
  if (*cchName <= v.name.size()) return ERROR_MORE_DATA;
  LSTATUS r = win32::CopyData(v.data, v.type, data, cbData, sizeof(wchar_t));
  std::wmemcpy(name, v.name.c_str(), v.name.size() + 1);
  *cchName = static_cast<DWORD>(v.name.size());
  if (type) *type = v.type;
  return r;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR cls, LPDWORD cchClass, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptor,
                         PFILETIME lastWrite) {
  std::lock_guard<std::mutex> guard(g_lock);
  win32::Key* key;
  if (LSTATUS r = win32::KeyOf(hKey, &key); r != ERROR_SUCCESS) return r;
  size_t max_sub = 0, max_name = 0, max_data = 0;
  for (const auto& [f, sub] : key->subkeys) max_sub = std::max(max_sub, sub->name.size());
  for (const auto& [f, v] : key->values) {
    max_name = std::max(max_name, v.name.size());
    max_data = std::max(max_data, v.data.size());
  }
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(key->subkeys.size());
  if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(max_sub);
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(key->values.size());
  if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(max_name);
  if (maxValueLen) *maxValueLen = static_cast<DWORD>(max_data);
  if (securityDescriptor) *securityDescriptor = 0;
  win32::ToFileTime(key->last_write_ms, lastWrite);
  return ERROR_SUCCESS;
}

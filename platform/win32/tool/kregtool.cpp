// kregtool: the simulated machine's registry from the command line.
//
//   kregtool [--root DIR] [--32|--64] set    KEY NAME TYPE DATA
//   kregtool [--root DIR] [--32|--64] get    KEY NAME
//   kregtool [--root DIR] [--32|--64] list   KEY
//   kregtool [--root DIR] [--32|--64] create KEY
//   kregtool [--root DIR] [--32|--64] delete KEY [NAME]
//
// KEY is "HKLM\SOFTWARE\Kestrun" (or HKCU, HKCR, HKU, or the long HKEY_... names); NAME "@"
// or "" is the key's default value. TYPE is sz, expand_sz, multi_sz (DATA's parts separated
// by "\0" written literally), dword, qword (decimal or 0x hexadecimal) or binary (hex bytes).
// The view is the 64-bit one unless --32 is given, as for a 64-bit registry editor.
// --root overrides $KESTRUN_PLATFORM_ROOT. Exit status 0 on success, 1 on failure (the
// Windows error code is printed, and for a corrupt hive which file and line), 2 on bad usage
// (a KEY with an empty part, such as "HKCU\A\\B", is bad usage, not the key "A\B").
//
// get and list print names and text with "\\" for a backslash, "\t", "\n", "\r" and "\xHH" (or
// "\u{HHHH}") for other characters that do not print, so that every line reads back one way;
// the parts of a key path stay joined by single backslashes, and multi_sz parts by "\0".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
  fprintf(stderr,
          "usage: kregtool [--root DIR] [--32|--64] set KEY NAME TYPE DATA | get KEY NAME |"
          " list KEY | create KEY | delete KEY [NAME]\n");
  return 2;
}

std::wstring W(const std::string& s) { return win32::Utf8ToWide(s); }
std::string U(const std::wstring& s) { return win32::WideToUtf8(s); }

bool SplitKey(const std::string& spec, HKEY* root, std::wstring* sub) {
  // "A\\B": an empty part names no key (a trailing backslash is taken, as the registry calls do).
  if (spec.find("\\\\") != std::string::npos) return false;
  std::string head = spec.substr(0, spec.find('\\'));
  for (auto& c : head) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") *root = HKEY_LOCAL_MACHINE;
  else if (head == "HKCU" || head == "HKEY_CURRENT_USER") *root = HKEY_CURRENT_USER;
  else if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") *root = HKEY_CLASSES_ROOT;
  else if (head == "HKU" || head == "HKEY_USERS") *root = HKEY_USERS;
  else return false;
  size_t slash = spec.find('\\');
  *sub = slash == std::string::npos ? L"" : W(spec.substr(slash + 1));
  return true;
}

std::wstring ValueName(const std::string& n) { return n == "@" ? L"" : W(n); }

int Fail(const char* what, LSTATUS r) {
  fprintf(stderr, "kregtool: %s failed with error %d\n", what, static_cast<int>(r));
  if (r == ERROR_BADDB) fprintf(stderr, "kregtool: %s\n", win32::RegistryCorruptionMessage().c_str());
  return 1;
}

// Text that prints, with escapes for what does not (see the head of this file).
std::string Escaped(const std::wstring& text) {
  std::string out;
  char buffer[16];
  for (wchar_t c : text) {
    uint32_t u = static_cast<uint32_t>(c);
    if (c == L'\\') {
      out += "\\\\";
    } else if (c == L'\t') {
      out += "\\t";
    } else if (c == L'\n') {
      out += "\\n";
    } else if (c == L'\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      snprintf(buffer, sizeof buffer, "\\x%02x", u);
      out += buffer;
    } else if ((u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || u == 0xFEFF ||
               (u >= 0xD800 && u < 0xE000) || u > 0x10FFFF) {
      snprintf(buffer, sizeof buffer, "\\u{%04x}", u);
      out += buffer;
    } else {
      out += U(std::wstring(1, c));
    }
  }
  return out;
}

std::string Hex(const BYTE* p, DWORD n) {
  std::string s;
  char b[4];
  for (DWORD i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string Format(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  auto text = [&](bool multi) {
    std::wstring w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!w.empty() && w.back() == 0) w.pop_back();
    std::string out;
    size_t start = 0;
    for (size_t k = 0; k <= w.size(); ++k) {
      if (k < w.size() && w[k] != 0) continue;
      out += Escaped(w.substr(start, k - start));
      if (k < w.size() && multi) out += "\\0";
      start = k + 1;
    }
    return out;
  };
  switch (type) {
    case REG_SZ:
      return "sz\t" + text(false);
    case REG_EXPAND_SZ:
      return "expand_sz\t" + text(false);
    case REG_MULTI_SZ:
      return "multi_sz\t" + text(true);
    case REG_DWORD: {
      DWORD v = 0;
      std::memcpy(&v, data.data(), std::min<DWORD>(size, 4));
      return "dword\t" + std::to_string(v);
    }
    case REG_QWORD: {
      uint64_t v = 0;
      std::memcpy(&v, data.data(), std::min<DWORD>(size, 8));
      return "qword\t" + std::to_string(v);
    }
    case REG_BINARY:
      return "binary\t" + Hex(data.data(), size);
    default:
      return "type" + std::to_string(type) + "\t" + Hex(data.data(), size);
  }
}

bool ReadValue(HKEY key, const std::wstring& name, DWORD* type, std::vector<BYTE>* data, DWORD* size, LSTATUS* r) {
  *size = 0;
  *r = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, size);
  if (*r != ERROR_SUCCESS) return false;
  data->assign(*size + sizeof(wchar_t), 0);
  *r = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), size);
  return *r == ERROR_SUCCESS;
}

// `path` is printed as it is: its parts were escaped on the way down.
void List(HKEY key, const std::string& path) {
  printf("[%s]\n", path.c_str());
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD cch = 16384, type = 0, size = 0;
    if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data;
    LSTATUS r;
    if (!ReadValue(key, name, &type, &data, &size, &r)) continue;
    printf("%s\t%s\n", cch ? Escaped(std::wstring(name, cch)).c_str() : "@", Format(type, data, size).c_str());
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      List(sub, path + "\\" + Escaped(std::wstring(name, cch)));
      RegCloseKey(sub);
    }
  }
}

bool ParseNumber(const std::string& s, uint64_t* v) {
  char* end = nullptr;
  errno = 0;
  *v = strtoull(s.c_str(), &end, 0);
  return !s.empty() && end && *end == 0 && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  REGSAM view = KEY_WOW64_64KEY;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      win32::SetMachineRoot(args[++i]);
    } else if (args[i] == "--32") {
      view = KEY_WOW64_32KEY;
    } else if (args[i] == "--64") {
      view = KEY_WOW64_64KEY;
    } else {
      break;
    }
  }
  if (i + 2 > args.size()) return Usage();
  win32::SetProcessIs32Bit(view == KEY_WOW64_32KEY);
  std::string cmd = args[i];
  HKEY root;
  std::wstring sub;
  if (!SplitKey(args[i + 1], &root, &sub)) return Usage();
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());

  if (cmd == "set" || cmd == "create") {
    if ((cmd == "set" && rest.size() != 3) || (cmd == "create" && !rest.empty())) return Usage();
    HKEY key;
    LSTATUS r = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return Fail("create key", r);
    if (cmd == "create") {
      RegCloseKey(key);
      return 0;
    }
    std::wstring name = ValueName(rest[0]);
    const std::string& type = rest[1];
    const std::string& text = rest[2];
    std::vector<BYTE> data;
    DWORD t;
    if (type == "sz" || type == "expand_sz" || type == "multi_sz") {
      t = type == "sz" ? REG_SZ : type == "expand_sz" ? REG_EXPAND_SZ : REG_MULTI_SZ;
      std::wstring w = W(text);
      if (t == REG_MULTI_SZ) {
        std::wstring m;
        for (size_t k = 0; k < w.size(); ++k) {
          if (w[k] == L'\\' && k + 1 < w.size() && w[k + 1] == L'0') {
            m += L'\0';
            ++k;
          } else {
            m += w[k];
          }
        }
        w = m + L'\0';
      }
      w += L'\0';
      data.assign(reinterpret_cast<const BYTE*>(w.data()), reinterpret_cast<const BYTE*>(w.data() + w.size()));
    } else if (type == "dword" || type == "qword") {
      uint64_t v;
      if (!ParseNumber(text, &v) || (type == "dword" && v > 0xFFFFFFFFull)) return Usage();
      t = type == "dword" ? REG_DWORD : REG_QWORD;
      data.resize(type == "dword" ? 4 : 8);
      std::memcpy(data.data(), &v, data.size());
    } else if (type == "binary") {
      t = REG_BINARY;
      if (text.size() % 2) return Usage();
      for (size_t k = 0; k < text.size(); k += 2) {
        uint64_t byte;
        if (!ParseNumber("0x" + text.substr(k, 2), &byte)) return Usage();
        data.push_back(static_cast<BYTE>(byte));
      }
    } else {
      return Usage();
    }
    r = RegSetValueExW(key, name.c_str(), 0, t, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? 0 : Fail("set value", r);
  }

  HKEY key;
  REGSAM access = KEY_READ | view | (cmd == "delete" ? KEY_SET_VALUE : 0);
  LSTATUS r = RegOpenKeyExW(root, sub.c_str(), 0, access, &key);
  if (r != ERROR_SUCCESS) return Fail("open key", r);
  int status = 0;
  if (cmd == "get" && rest.size() == 1) {
    DWORD type, size;
    std::vector<BYTE> data;
    if (ReadValue(key, ValueName(rest[0]), &type, &data, &size, &r)) {
      printf("%s\n", Format(type, data, size).c_str());
    } else {
      status = Fail("query value", r);
    }
  } else if (cmd == "list" && rest.empty()) {
    std::string shown;  // the key as given, each part escaped
    size_t start = 0;
    std::string spec = args[i + 1];
    if (!spec.empty() && spec.back() == '\\') spec.pop_back();
    for (size_t slash = spec.find('\\'); ; slash = spec.find('\\', start)) {
      shown += Escaped(W(spec.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
      if (slash == std::string::npos) break;
      shown += '\\';
      start = slash + 1;
    }
    List(key, shown);
  } else if (cmd == "delete" && rest.size() <= 1) {
    if (rest.size() == 1) {
      r = RegDeleteValueW(key, ValueName(rest[0]).c_str());
      if (r != ERROR_SUCCESS) status = Fail("delete value", r);
    } else {
      RegCloseKey(key);
      r = ERROR_ACCESS_DENIED;  // a hive root cannot be deleted
      if (!sub.empty()) {
        // RegDeleteTree on the key's parent removes the key itself.
        size_t slash = sub.find_last_of(L'\\');
        std::wstring parent = slash == std::wstring::npos ? L"" : sub.substr(0, slash);
        std::wstring leaf = slash == std::wstring::npos ? sub : sub.substr(slash + 1);
        HKEY pk;
        r = RegOpenKeyExW(root, parent.c_str(), 0, KEY_ALL_ACCESS | view, &pk);
        if (r == ERROR_SUCCESS) {
          r = RegDeleteTreeW(pk, leaf.c_str());
          RegCloseKey(pk);
        }
      }
      return r == ERROR_SUCCESS ? 0 : Fail("delete key", r);
    }
  } else {
    status = Usage();
  }
  RegCloseKey(key);
  return status;
}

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

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
  fprintf(stderr,
          "usage: kregtool [--root DIR] [--32|--64] set KEY NAME TYPE DATA | get KEY NAME |"
          " list KEY | create KEY | delete KEY [NAME]\n"
          "       kregtool [--root DIR] service list | service show NAME | service set NAME FIELD VALUE |"
          " service delete NAME | records [clear]\n");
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

// ---- the service database and the record of calls that are only recorded ----

const char* const kStates[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"};
const char* const kStarts[] = {"BOOT", "SYSTEM", "AUTO", "DEMAND", "DISABLED"};

std::string StateName(DWORD s) { return s >= 1 && s <= 4 ? kStates[s] : std::to_string(s); }
std::string StartName(DWORD s) { return s <= 4 ? kStarts[s] : std::to_string(s); }
std::string TypeName(DWORD t) {
  return t == SERVICE_KERNEL_DRIVER ? "KERNEL_DRIVER" : t == SERVICE_WIN32_SHARE_PROCESS ? "SHARE_PROCESS"
                                                                                          : "OWN_PROCESS";
}

void ShowService(const win32::ServiceRecord& r) {
  printf("name=%s\ntype=%s\nstart=%s\nstate=%s\nimage=%s\ndisplay=%s\ngroup=%s\npid=%u\nrun_pid=%u\n"
         "exit_code=%u\nwait_hint=%u\ncheck_point=%u\nstart_polls=%d\nstop_polls=%d\nstart_error=%u\n"
         "stuck=%d\n",
         U(r.name).c_str(), TypeName(r.type).c_str(), StartName(r.start_type).c_str(), StateName(r.state).c_str(),
         U(r.image_path).c_str(), U(r.display_name).c_str(), U(r.group).c_str(), static_cast<unsigned>(r.process_id),
         static_cast<unsigned>(r.run_pid), static_cast<unsigned>(r.exit_code), static_cast<unsigned>(r.wait_hint),
         static_cast<unsigned>(r.check_point), r.start_polls, r.stop_polls, static_cast<unsigned>(r.start_error),
         r.stuck ? 1 : 0);
}

// A named value of a field: the names above or a number.
bool FieldNumber(const std::string& text, const char* const* names, size_t count, DWORD* out) {
  for (size_t k = 0; k < count; ++k) {
    if (*names[k] && strcasecmp(text.c_str(), names[k]) == 0) {
      *out = static_cast<DWORD>(k);
      return true;
    }
  }
  uint64_t v;
  if (!ParseNumber(text, &v) || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

bool SetField(win32::ServiceRecord& r, const std::string& field, const std::string& value) {
  uint64_t n = 0;
  bool number = ParseNumber(value, &n) && n <= 0x7FFFFFFFull;
  if (field == "state") return FieldNumber(value, kStates, 5, &r.state);
  if (field == "start") return FieldNumber(value, kStarts, 5, &r.start_type);
  if (field == "type") {
    if (value == "KERNEL_DRIVER") r.type = SERVICE_KERNEL_DRIVER;
    else if (value == "SHARE_PROCESS") r.type = SERVICE_WIN32_SHARE_PROCESS;
    else if (value == "OWN_PROCESS") r.type = SERVICE_WIN32_OWN_PROCESS;
    else return false;
    return true;
  }
  if (field == "image") return r.image_path = W(value), true;
  if (field == "display") return r.display_name = W(value), true;
  if (field == "group") return r.group = W(value), true;
  if (!number) return false;
  if (field == "pid") r.process_id = static_cast<DWORD>(n);
  else if (field == "run_pid") r.run_pid = static_cast<DWORD>(n);
  else if (field == "exit_code") r.exit_code = static_cast<DWORD>(n);
  else if (field == "wait_hint") r.wait_hint = static_cast<DWORD>(n);
  else if (field == "check_point") r.check_point = static_cast<DWORD>(n);
  else if (field == "start_polls") r.start_polls = static_cast<int>(n);
  else if (field == "stop_polls") r.stop_polls = static_cast<int>(n);
  else if (field == "start_error") r.start_error = static_cast<DWORD>(n);
  else if (field == "stuck") r.stuck = n != 0;
  else return false;
  return true;
}

int ServiceCommand(const std::vector<std::string>& rest) {
  if (rest.empty()) return Usage();
  const std::string& sub = rest[0];
  if (sub == "list" && rest.size() == 1) {
    std::vector<std::string> names;
    std::string folder = win32::MachineRoot() + "/services";
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".svc") == 0) names.push_back(n.substr(0, n.size() - 4));
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      win32::ServiceRecord r;
      if (!win32::ReadServiceRecord(W(n), r)) continue;
      printf("%s type=%s start=%s state=%s image=%s\n", U(r.name).c_str(), TypeName(r.type).c_str(),
             StartName(r.start_type).c_str(), StateName(r.state).c_str(), U(r.image_path).c_str());
    }
    return 0;
  }
  if (rest.size() < 2) return Usage();
  std::wstring name = W(rest[1]);
  win32::ServiceRecord r;
  bool exists = win32::ReadServiceRecord(name, r);
  if (sub == "show" && rest.size() == 2) {
    if (!exists) return Fail("open service", ERROR_SERVICE_DOES_NOT_EXIST);
    ShowService(r);
    return 0;
  }
  if (sub == "delete" && rest.size() == 2) {
    if (!exists) return Fail("open service", ERROR_SERVICE_DOES_NOT_EXIST);
    return win32::DeleteServiceRecord(name) ? 0 : Fail("delete service", ERROR_ACCESS_DENIED);
  }
  if (sub == "set" && rest.size() == 4) {
    if (!exists) r.name = name;
    if (!SetField(r, rest[2], rest[3])) return Usage();
    return win32::WriteServiceRecord(r) ? 0 : Fail("write service", ERROR_ACCESS_DENIED);
  }
  return Usage();
}

int RecordsCommand(const std::vector<std::string>& rest) {
  if (rest.empty()) {
    for (const auto& line : win32::ReadRecords()) printf("%s\n", line.c_str());
    return 0;
  }
  if (rest.size() == 1 && rest[0] == "clear") {
    win32::ClearRecords();
    return 0;
  }
  return Usage();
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
  if (i < args.size() && args[i] == "service")
    return ServiceCommand(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
  if (i < args.size() && args[i] == "records")
    return RecordsCommand(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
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

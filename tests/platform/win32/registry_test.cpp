#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "win32_fixture.h"

namespace {

class RegistryTest : public Win32Test {
 protected:
  // Creates the key and sets a REG_SZ value in it.
  void SetString(HKEY root, const wchar_t* path, REGSAM view, const wchar_t* name, const std::wstring& text) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The REG_SZ text of a value, or "<error N>".
  std::wstring GetString(HKEY root, const wchar_t* path, REGSAM view, const wchar_t* name) {
    HKEY k;
    LSTATUS r = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &k);
    if (r != ERROR_SUCCESS) return L"<error " + std::to_wstring(r) + L">";
    wchar_t buf[512] = {};
    DWORD size = sizeof buf, type = 0;
    r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return L"<error " + std::to_wstring(r) + L">";
    return buf;
  }
  // Runs kregtool with the test's machine root; returns the exit status and stdout.
  int Tool(const std::vector<std::string>& args, std::string* out = nullptr) { return ToolAt(root_, args, out); }
  // Runs kregtool with the machine root `root`.
  static int ToolAt(const std::string& root, const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      std::vector<std::string> all = {KREGTOOL, "--root", root};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KREGTOOL, argv.data());
      _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(RegistryTest, ThirtyTwoAndSixtyFourBitViewsAreKeptApart) {
  SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", KEY_WOW64_32KEY, L"src_channel", L"store32");
  SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_WOW64_64KEY, L"MachineGuid",
            L"6f1c2b1e-0000-4000-8000-123456789abc");

  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", KEY_WOW64_32KEY, L"src_channel"), L"store32");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", KEY_WOW64_64KEY, L"src_channel"), L"<error 2>");
  // The 32-bit view lives in WOW6432Node of the 64-bit one.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Kestrun", KEY_WOW64_64KEY, L"src_channel"),
            L"store32");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"software\\microsoft\\cryptography", KEY_WOW64_64KEY, L"machineguid"),
            L"6f1c2b1e-0000-4000-8000-123456789abc");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_WOW64_32KEY, L"MachineGuid"),
            L"<error 2>");
  // A plain call of this (32-bit) program sees the 32-bit view; a 64-bit one the other.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", 0, L"src_channel"), L"store32");
  win32::SetProcessIs32Bit(false);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", 0, L"src_channel"), L"<error 2>");
  win32::SetProcessIs32Bit(true);
  // HKCU\Software is shared by both views.
  SetString(HKEY_CURRENT_USER, L"Software\\Kestrun", KEY_WOW64_32KEY, L"x", L"shared");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, L"Software\\Kestrun", KEY_WOW64_64KEY, L"x"), L"shared");
  // Keys opened below a redirected handle stay in its view.
  HKEY software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, &software), ERROR_SUCCESS);
  EXPECT_EQ(GetString(software, L"Kestrun", 0, L"src_channel"), L"store32");
  RegCloseKey(software);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedWithoutCase) {
  for (const wchar_t* name : {L"b", L"Steam", L"A", L"_x", L"a1", L"Z1", L"c"}) {
    HKEY k;
    std::wstring path = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  HKEY u;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", 0,
                          KEY_READ, &u),
            ERROR_SUCCESS);
  DWORD count = 0, longest = 0, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(u, nullptr, nullptr, nullptr, &count, &longest, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(longest, 5u);
  EXPECT_EQ(values, 0u);
  std::vector<std::wstring> names;
  for (DWORD i = 0; i < count; ++i) {
    wchar_t name[6];
    DWORD cch = longest + 1;
    ASSERT_EQ(RegEnumKeyExW(u, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(cch, wcslen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"a1", L"b", L"c", L"Steam", L"Z1", L"_x"}));
  wchar_t small[5];
  DWORD cch = 5;  // "Steam" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExW(u, 4, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 6;
  EXPECT_EQ(RegEnumKeyExW(u, count, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  char narrow[8];
  cch = 8;
  EXPECT_EQ(RegEnumKeyExA(u, 4, narrow, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow), "Steam");
  RegCloseKey(u);
}

TEST_F(RegistryTest, TypedValuesAndSizes) {
  HKEY k;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  std::wstring sz = L"加速 text", ex = L"%SystemRoot%\\x";
  DWORD dw = 0xA1B2C3D4;
  BYTE bin[] = {0, 1, 0xFE, 0xFF};
  ASSERT_EQ(RegSetValueExW(k, L"sz", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz.c_str()),
                           static_cast<DWORD>((sz.size() + 1) * sizeof(wchar_t))), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, L"ex", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(ex.c_str()),
                           static_cast<DWORD>((ex.size() + 1) * sizeof(wchar_t))), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, L"bin", 0, REG_BINARY, bin, 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"def"), 4 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\t", 0, KEY_READ, &k), ERROR_SUCCESS);
  struct Row {
    const wchar_t* name;
    DWORD type;
    std::string bytes;
  } rows[] = {
      {L"SZ", REG_SZ, std::string(reinterpret_cast<const char*>(sz.c_str()), (sz.size() + 1) * sizeof(wchar_t))},
      {L"ex", REG_EXPAND_SZ, std::string(reinterpret_cast<const char*>(ex.c_str()), (ex.size() + 1) * sizeof(wchar_t))},
      {L"dw", REG_DWORD, std::string(reinterpret_cast<const char*>(&dw), 4)},
      {L"bin", REG_BINARY, std::string(reinterpret_cast<const char*>(bin), 4)},
      {L"", REG_SZ, std::string(reinterpret_cast<const char*>(L"def"), 4 * sizeof(wchar_t))},
  };
  for (const auto& row : rows) {
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, row.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(size, row.bytes.size());
    std::string small(size - 1, '\0');
    DWORD small_size = size - 1;
    EXPECT_EQ(RegQueryValueExW(k, row.name, nullptr, &type, reinterpret_cast<BYTE*>(small.data()), &small_size),
              ERROR_MORE_DATA);
    EXPECT_EQ(small_size, size);  // the size needed
    std::string data(size + 16, '\0');
    DWORD data_size = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegQueryValueExW(k, row.name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &data_size),
              ERROR_SUCCESS);
    EXPECT_EQ(data.substr(0, data_size), row.bytes);
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The narrow query hands strings over in GBK, sized in bytes.
  char gbk[32];
  size = sizeof gbk;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "sz", nullptr, &type, reinterpret_cast<BYTE*>(gbk), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(gbk), "\xBC\xD3\xCB\xD9 text");
  // A read-only handle cannot write.
  EXPECT_EQ(RegSetValueExW(k, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, OpenAndDeleteErrors) {
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), L"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  HKEY parent, child;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\P", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(parent, L"C\\D", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\P"), ERROR_ACCESS_DENIED);  // it has subkeys
  EXPECT_EQ(RegDeleteKeyW(parent, L"C\\D"), ERROR_SUCCESS);
  DWORD dw = 1;
  EXPECT_EQ(RegSetValueExW(child, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\P"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\P", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, L"none"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, WritesLeaveOnlyCompleteHivesEvenWhenTheWriterDies) {
  const size_t kSize = 200000;
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Big", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  std::string a(kSize, 'A'), b(kSize, 'B');
  ASSERT_EQ(RegSetValueExW(k, L"blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(a.data()), kSize), ERROR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The writer: rewrites the hive with one full value after the other until it is killed.
    write(ready[1], "r", 1);
    for (int i = 0;; ++i) {
      const std::string& v = i % 2 ? a : b;
      RegSetValueExW(k, L"blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(v.data()), kSize);
    }
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string data(kSize, '\0');
  // Read until the writer's values have been seen changing several times (bounded by a
  // count, not by time), checking every read is one whole value.
  int seen_b = 0;
  for (int i = 0; i < 200000 && (i < 200 || seen_b < 3); ++i) {
    DWORD size = kSize;
    ASSERT_EQ(RegQueryValueExW(k, L"blob", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    ASSERT_EQ(size, kSize);
    ASSERT_TRUE(data == a || data == b) << "a torn value was read";
    seen_b += data == b;
  }
  EXPECT_GE(seen_b, 3);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  DWORD size = kSize;
  ASSERT_EQ(RegQueryValueExW(k, L"blob", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size), ERROR_SUCCESS);
  EXPECT_TRUE(size == kSize && (data == a || data == b));
  RegCloseKey(k);
  // Nothing but the hives and the lock remain in the registry folder (a killed writer may
  // leave one temporary file, which never replaced a hive).
  int stray = 0;
  for (const auto& e : std::filesystem::directory_iterator(R("registry"))) {
    std::string name = e.path().filename().string();
    if (name != "HKCU.reg" && name != ".lock") ++stray;
  }
  EXPECT_LE(stray, 1);
}

// A hive file that is not well formed is read as nothing: every call fails with the error of a
// corrupt hive, no write replaces it, and the message names the file and the line.
TEST_F(RegistryTest, CorruptHiveFailsEveryCallAndStaysByteIdentical) {
  const std::string good = "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tv\t1\ttext%00\nV\tn\t4\t10000000\n";
  struct Row {
    const char* name;
    std::string content;
    int line;
  } rows[] = {
      {"bad hex", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tn\t4\t1z000000\n", 3},
      {"odd hex", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tn\t3\t123\n", 3},
      {"orphan value line", "KESTRUN-REGISTRY 1\nV\tv\t1\ttext%00\nK\tSoftware\\K\t0\n", 2},
      {"line of no kind", good + "X\tjunk\n", 5},
      {"empty line", good + "\n", 5},
      {"no header", good.substr(19), 1},
      {"other header", "KESTRUN-REGISTRY 2\n" + good.substr(19), 1},
      {"truncated in a line", good.substr(0, good.size() - 5), 4},
      {"truncated in the header", good.substr(0, 10), 1},
      {"empty file", "", 1},
      {"bad escape", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tv\t1\tte%zzxt%00\n", 3},
      {"empty key path part", "KESTRUN-REGISTRY 1\nK\tSoftware\\\\K\t0\n", 2},
      {"key line without time", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\n", 2},
      {"value line without data", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tv\t1\n", 3},
      {"type not a number", "KESTRUN-REGISTRY 1\nK\tSoftware\\K\t0\nV\tv\tsz\ttext\n", 3},
  };
  const std::string hive = R("registry/HKCU.reg");
  // The well-formed file reads, which shows the rows below fail for their fault alone.
  std::filesystem::create_directories(R("registry"));
  WriteBytes(hive, good);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, L"Software\\K", 0, L"v"), L"text");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBytes(hive, row.content);
    std::wstring said;
    win32::SetDebugOutputSink([&](const std::wstring& text) { said += text; });
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_ALL_ACCESS, &k), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_BADDB);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software"), ERROR_BADDB);
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_BADDB);
    win32::SetDebugOutputSink(nullptr);
    EXPECT_EQ(ReadBytes(hive), row.content);
    std::string message = "registry hive " + hive + " is corrupt at line " + std::to_string(row.line) + ":";
    EXPECT_EQ(win32::RegistryCorruptionMessage().rfind(message, 0), 0u) << win32::RegistryCorruptionMessage();
    EXPECT_NE(said.find(win32::Utf8ToWide(message)), std::wstring::npos);
    // The command line tool fails too, saying where, and leaves the file as it is.
    EXPECT_EQ(Tool({"list", "HKCU\\Software"}), 1);
    EXPECT_EQ(Tool({"set", "HKCU\\Software\\K", "v", "sz", "new"}), 1);
    EXPECT_EQ(ReadBytes(hive), row.content);
  }
  // Mended, the hive reads again.
  WriteBytes(hive, good);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, L"Software\\K", 0, L"v"), L"text");
}

TEST_F(RegistryTest, ToolPrintsEveryNameAndTextOneWayAndRefusesEmptyKeyParts) {
  SetString(HKEY_CURRENT_USER, L"Software\\T\\sub\tkey", 0, L"tab\tname", L"a\tb\nc\\d\x01" L"e\x7f\x85" L"f");
  SetString(HKEY_CURRENT_USER, L"Software\\T", 0, L"plain", L"C:\\Games\\\u6e38\u620f");
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const wchar_t multi[] = L"x\\0\0y\ry\0";  // parts "x\0" (a backslash and a zero) and "y<CR>y"
  ASSERT_EQ(RegSetValueExW(k, L"m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  RegCloseKey(k);
  std::string out;
  EXPECT_EQ(Tool({"list", "HKCU\\Software\\T"}, &out), 0);
  EXPECT_EQ(out,
            "[HKCU\\Software\\T]\n"
            "m\tmulti_sz\tx\\\\0\\0y\\ry\n"
            "plain\tsz\tC:\\\\Games\\\\\xe6\xb8\xb8\xe6\x88\x8f\n"
            "[HKCU\\Software\\T\\sub\\tkey]\n"
            "tab\\tname\tsz\ta\\tb\\nc\\\\d\\x01e\\x7f\\u{0085}f\n");
  EXPECT_EQ(Tool({"get", "HKCU\\Software\\T\\sub\tkey", "tab\tname"}, &out), 0);
  EXPECT_EQ(out, "sz\ta\\tb\\nc\\\\d\\x01e\\x7f\\u{0085}f\n");
  // An empty part is refused rather than read as "Software\T".
  EXPECT_EQ(Tool({"list", "HKCU\\Software\\\\T"}, &out), 2);
  EXPECT_EQ(Tool({"create", "HKCU\\\\Software\\U"}), 2);
  EXPECT_EQ(Tool({"list", "HKCU\\Software\\T\\"}, &out), 0);  // a trailing backslash is taken
  EXPECT_EQ(out.substr(0, out.find('\n')), "[HKCU\\Software\\T]");
}

// Enumeration steps on from the last index asked for; any other order, two keys enumerated in
// turn, or a change between two calls still give the subkey at the index asked for.
TEST_F(RegistryTest, SubkeyEnumerationInAnyOrderAndAcrossChanges) {
  HKEY a, b;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &a, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &b, nullptr),
            ERROR_SUCCESS);
  for (const wchar_t* name : {L"k0", L"k1", L"k2", L"k3", L"k4"}) {
    HKEY sub;
    ASSERT_EQ(RegCreateKeyExW(a, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
    ASSERT_EQ(RegCreateKeyExW(b, (std::wstring(L"b") + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  auto name_at = [](HKEY key, DWORD index) {
    wchar_t name[64];
    DWORD size = 64;
    LSTATUS r = RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return r == ERROR_SUCCESS ? std::wstring(name, size) : L"<error " + std::to_wstring(r) + L">";
  };
  EXPECT_EQ(name_at(a, 0), L"k0");
  EXPECT_EQ(name_at(a, 1), L"k1");
  EXPECT_EQ(name_at(b, 2), L"bk2");  // another key in between
  EXPECT_EQ(name_at(a, 2), L"k2");
  EXPECT_EQ(name_at(a, 2), L"k2");  // the same index again
  EXPECT_EQ(name_at(a, 4), L"k4");  // a jump forward
  EXPECT_EQ(name_at(a, 1), L"k1");  // and back
  EXPECT_EQ(name_at(a, 2), L"k2");
  ASSERT_EQ(RegDeleteKeyW(a, L"k3"), ERROR_SUCCESS);  // a change between two steps
  EXPECT_EQ(name_at(a, 3), L"k4");
  EXPECT_EQ(name_at(a, 4), L"<error 259>");
  RegCloseKey(a);
  RegCloseKey(b);
}

TEST_F(RegistryTest, CommandLineToolSharesTheStore) {
  EXPECT_EQ(Tool({"--32", "set", "HKLM\\SOFTWARE\\Kestrun", "src_channel", "sz", "toolchan"}), 0);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", 0, L"src_channel"), L"toolchan");
  EXPECT_EQ(Tool({"set", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "sz", "guid-64"}), 0);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_WOW64_64KEY, L"MachineGuid"),
            L"guid-64");
  EXPECT_EQ(Tool({"set", "HKCU\\Software\\K", "n", "dword", "0x10"}), 0);
  EXPECT_EQ(Tool({"set", "HKCU\\Software\\K", "b", "binary", "00ff10"}), 0);

  SetString(HKEY_CURRENT_USER, L"Software\\K\\Sub", 0, L"", L"默认");
  std::string out;
  EXPECT_EQ(Tool({"get", "HKCU\\Software\\K", "n"}, &out), 0);
  EXPECT_EQ(out, "dword\t16\n");
  EXPECT_EQ(Tool({"list", "HKCU\\Software\\K"}, &out), 0);
  EXPECT_EQ(out, "[HKCU\\Software\\K]\nb\tbinary\t00ff10\nn\tdword\t16\n[HKCU\\Software\\K\\Sub]\n@\tsz\t默认\n");

  EXPECT_EQ(Tool({"delete", "HKCU\\Software\\K", "n"}), 0);
  EXPECT_EQ(Tool({"get", "HKCU\\Software\\K", "n"}), 1);
  EXPECT_EQ(Tool({"delete", "HKCU\\Software\\K"}), 0);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Tool({"get", "HKLM\\SOFTWARE\\Nothing", "x"}), 1);
  EXPECT_EQ(Tool({"set", "HKXX\\a", "x", "sz", "y"}), 2);
  EXPECT_EQ(Tool({"set", "HKCU\\a", "x", "dword", "notanumber"}), 2);
}

}  // namespace

// A fresh machine has a MachineGuid of its own, as Windows makes one at installation: lower-case
// 8-4-4-4-12, in the 64-bit view only, made once for the machine root, so every read and every
// process (several at once among them) sees the same one; another fresh machine has another.
TEST_F(RegistryTest, AFreshMachineHasOneMachineGuidOfItsOwn) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
  const std::wregex form(L"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // Another fresh machine, first read by four processes at once.
  char tmpl[] = "/tmp/kestrun_win32_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  std::string outs[4];
  int codes[4] = {};
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&, i] { codes[i] = ToolAt(other, {"get", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"}, &outs[i]); });
    for (auto& t : readers) t.join();
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[i], 0) << outs[i];
    EXPECT_EQ(outs[i], outs[0]);
  }
  ASSERT_EQ(outs[0].rfind("sz\t", 0), 0u) << outs[0];
  const std::wstring other_guid = win32::Utf8ToWide(outs[0].substr(3, outs[0].size() - 4));
  EXPECT_TRUE(std::regex_match(other_guid, form)) << outs[0];

  // This machine: read here first, then by another process, then after HKLM was written.
  const std::wstring guid = GetString(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, L"MachineGuid");
  EXPECT_TRUE(std::regex_match(guid, form)) << guid;
  EXPECT_NE(guid, other_guid);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, L"MachineGuid"), guid);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY, L"MachineGuid"), L"<error 2>");
  std::string out;
  EXPECT_EQ(Tool({"get", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"}, &out), 0);
  EXPECT_EQ(out, "sz\t" + win32::WideToUtf8(guid) + "\n");
  SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", KEY_WOW64_32KEY, L"src_channel", L"guanwang");
  EXPECT_NE(ReadBytes(R("registry/HKLM.reg")).find(win32::WideToUtf8(guid)), std::string::npos);
  EXPECT_EQ(Tool({"get", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"}, &out), 0);
  EXPECT_EQ(out, "sz\t" + win32::WideToUtf8(guid) + "\n");

  // Back on the other machine in this process: what its first readers saw.
  win32::SetMachineRoot(other);
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, L"MachineGuid"), other_guid);
  win32::SetMachineRoot(root_);
  std::error_code ec;
  std::filesystem::remove_all(other, ec);
}

TEST_F(RegistryTest, ToolWritesServiceRecordsTheServiceManagerReads) {
  ASSERT_EQ(Tool({"service", "set", "TvnCatcher", "type", "KERNEL_DRIVER"}), 0);
  ASSERT_EQ(Tool({"service", "set", "TvnCatcher", "image", "C:\\Windows\\System32\\drivers\\TvnCatcher.sys"}), 0);
  ASSERT_EQ(Tool({"service", "set", "TvnCatcher", "start_polls", "2"}), 0);
  ASSERT_EQ(Tool({"service", "set", "Dnscache", "state", "RUNNING"}), 0);
  std::string out;
  ASSERT_EQ(Tool({"service", "list"}, &out), 0);
  EXPECT_EQ(out,
            "Dnscache type=OWN_PROCESS start=DEMAND state=RUNNING image=\n"
            "TvnCatcher type=KERNEL_DRIVER start=DEMAND state=STOPPED image=C:\\Windows\\System32\\drivers\\TvnCatcher.sys\n");
  // The service manager sees the record: a start is pending for the two scripted polls.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"TvnCatcher", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed));
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  // What the manager changed shows in the tool.
  ASSERT_EQ(Tool({"service", "show", "TvnCatcher"}, &out), 0);
  EXPECT_NE(out.find("state=START_PENDING\n"), std::string::npos) << out;
  EXPECT_NE(out.find("type=KERNEL_DRIVER\n"), std::string::npos);
  ASSERT_EQ(Tool({"service", "delete", "Dnscache"}), 0);
  EXPECT_EQ(Tool({"service", "show", "Dnscache"}), 1);
  EXPECT_EQ(Tool({"service", "delete", "Dnscache"}), 1);
  // Unknown fields and values are bad usage and change nothing.
  EXPECT_EQ(Tool({"service", "set", "TvnCatcher", "state", "FLYING"}), 2);
  EXPECT_EQ(Tool({"service", "set", "TvnCatcher", "colour", "1"}), 2);
  EXPECT_EQ(Tool({"service"}), 2);
}

TEST_F(RegistryTest, ToolShowsAndClearsTheRecordOfRecordedCalls) {
  std::string out;
  ASSERT_EQ(Tool({"records"}, &out), 0);
  EXPECT_EQ(out, "");
  WinExec("netsh winsock reset", SW_HIDE);
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  std::vector<std::string> lines = win32::ReadRecords();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(Tool({"records"}, &out), 0);
  EXPECT_EQ(out, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_NE(out.find("netsh winsock reset"), std::string::npos);
  ASSERT_EQ(Tool({"records", "clear"}), 0);
  EXPECT_TRUE(win32::ReadRecords().empty());
  EXPECT_EQ(Tool({"records", "bogus"}), 2);
}

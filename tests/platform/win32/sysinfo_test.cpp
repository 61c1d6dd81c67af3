#include "win32/sysinfo.h"

#include "win32/fail_calls.h"
#include "win32/iphlpapi.h"
#include "win32_fixture.h"

namespace {

class SysinfoTest : public Win32Test {
 protected:
  void TearDown() override {
    win32::SetFailCallsForTest("");
    Win32Test::TearDown();
  }
  static std::wstring RegText(REGSAM view, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ | view, &key) != ERROR_SUCCESS) {
      return L"<no key>";
    }
    wchar_t buf[300] = {};
    DWORD size = sizeof buf, type = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::wstring(buf) : L"<no value>";
  }
};

TEST_F(SysinfoTest, FreshMachineIsSixtyFourBitWindowsTenWorkstation) {
  OSVERSIONINFOEXW ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwBuildNumber, 19044u);
  EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  DWORD major = 0, minor = 9, build = 0;
  RtlGetNtVersionNumbers(&major, &minor, &build);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(build & 0xFFFF, 19044u);
  EXPECT_EQ(build & 0xF0000000u, 0xF0000000u);
  SYSTEM_INFO native = {}, plain = {};
  GetNativeSystemInfo(&native);
  GetSystemInfo(&plain);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(plain.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);  // a 32-bit program's view
  EXPECT_EQ(native.dwNumberOfProcessors, plain.dwNumberOfProcessors);
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
  EXPECT_EQ(win32::MachineWindowsVersion().display_version, L"21H2");
}

// A fresh machine's registry holds what Windows keeps there: the release and build that the
// version record gives (both views), and an interface key under Tcpip for each network adapter
// the machine lists. A registry that a machine already has is taken as it is.
TEST_F(SysinfoTest, FreshMachineRegistryHoldsTheReleaseAndEachAdaptersInterfaceKey) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    EXPECT_EQ(RegText(view, L"DisplayVersion"), L"21H2");
    EXPECT_EQ(RegText(view, L"CurrentBuild"), L"19044");
  }
  DWORD error = 0;
  std::vector<win32::AdapterRecord> adapters = win32::CurrentAdapters(&error);
  ASSERT_EQ(error, 0u);
  auto has_key = [](const std::string& name) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win32::Utf8ToWide(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  };
  for (const auto& a : adapters) EXPECT_TRUE(has_key(a.name)) << a.name;
  EXPECT_FALSE(has_key("{not-an-adapter}"));
  // A version record written before the registry was first used gives its own values.
  std::filesystem::remove_all(R("registry"));
  win32::WindowsVersion seven;
  seven.major = 6;
  seven.minor = 1;
  seven.build = 7601;
  seven.display_version = L"";
  seven.current_build = L"7601";
  ASSERT_TRUE(win32::SetWindowsVersion(seven));
  std::filesystem::remove_all(R("registry"));
  EXPECT_EQ(RegText(KEY_WOW64_64KEY, L"DisplayVersion"), L"<no value>");
  EXPECT_EQ(RegText(KEY_WOW64_64KEY, L"CurrentBuild"), L"7601");
  // A machine whose registry was written already keeps it as it is.
  win32::ClearWindowsVersion();
  WriteBytes(R("registry/HKLM.reg"), "KESTRUN-REGISTRY 1\n");
  EXPECT_EQ(RegText(KEY_WOW64_64KEY, L"CurrentBuild"), L"<no key>");
  for (const auto& a : adapters) EXPECT_FALSE(has_key(a.name)) << a.name;
}

TEST_F(SysinfoTest, RecordWrittenIsWhatEveryCallReports) {
  win32::WindowsVersion v;
  v.major = 5;
  v.minor = 2;
  v.build = 3790;
  v.product_type = VER_NT_SERVER;
  v.server_r2 = 1;
  v.native_architecture = PROCESSOR_ARCHITECTURE_INTEL;
  v.csd_version = L"Service Pack 2";
  v.service_pack_major = 2;
  v.display_version = L"";
  v.current_build = L"3790";
  ASSERT_TRUE(win32::SetWindowsVersion(v));
  EXPECT_EQ(win32::MachineWindowsVersion(), v);
  EXPECT_TRUE(Exists(R("machine/windows_version")));

  OSVERSIONINFOEXW ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 2u);
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
  EXPECT_EQ(ex.wServicePackMajor, 2);
  EXPECT_EQ(std::wstring(ex.szCSDVersion), L"Service Pack 2");
  SYSTEM_INFO native = {};
  GetNativeSystemInfo(&native);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    EXPECT_EQ(RegText(view, L"DisplayVersion"), L"<no value>");
    EXPECT_EQ(RegText(view, L"CurrentBuild"), L"3790");
  }

  win32::SetWindowsVersion(win32::WindowsVersion{});
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) EXPECT_EQ(RegText(view, L"DisplayVersion"), L"21H2");
  win32::ClearWindowsVersion();
  EXPECT_EQ(win32::MachineWindowsVersion(), win32::WindowsVersion{});
}

TEST_F(SysinfoTest, PlainRecordLeavesExtendedFieldsAndBadSizeFails) {
  OSVERSIONINFOEXW ex = {};
  ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ex.wProductType = 77;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.wProductType, 77);
  ex.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  win32::SetFailCallsForTest("GetVersionExW");
  ex.dwOSVersionInfoSize = sizeof ex;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
}

}  // namespace

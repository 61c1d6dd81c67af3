// A program the profile tests start twice at once: writes the keys <prefix>0 ... <prefix>N-1
// (value "v<i>") of section "s" of one profile file, one WritePrivateProfileStringW each.
//   profilewriter <machine root> <Windows path of the file> <prefix> <N>
// Exit code 0 when every write reported success.
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  win32::SetMachineRoot(argv[1]);
  const std::wstring file = win32::Utf8ToWide(argv[2]);
  const std::wstring prefix = win32::Utf8ToWide(argv[3]);
  const int count = std::atoi(argv[4]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::wstring key = prefix + std::to_wstring(i), value = L"v" + std::to_wstring(i);
    if (!WritePrivateProfileStringW(L"s", key.c_str(), value.c_str(), file.c_str())) ++failed;
  }
  return failed == 0 ? 0 : 1;
}

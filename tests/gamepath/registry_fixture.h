// Writing uninstall entries into the test's machine root, in either registry view.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "gamesearchmgr.h"

struct RegValue {
  std::wstring name;
  std::wstring text;
  DWORD type = REG_SZ;
};

struct UninstallEntry {
  std::wstring subkey;
  std::vector<RegValue> values;
  REGSAM view = KEY_WOW64_32KEY;  // where a 32-bit program's entries live
};

inline void WriteUninstallEntry(const UninstallEntry& entry) {
  HKEY key = nullptr;
  std::wstring path = std::wstring(kUninstallKey) + entry.subkey;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | entry.view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const RegValue& value : entry.values) {
    if (value.type == REG_DWORD) {
      DWORD number = 7;
      ASSERT_EQ(RegSetValueExW(key, value.name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&number), sizeof(number)),
                ERROR_SUCCESS);
    } else {
      ASSERT_EQ(RegSetValueExW(key, value.name.c_str(), 0, value.type,
                               reinterpret_cast<const BYTE*>(value.text.c_str()),
                               static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
  }
  RegCloseKey(key);
}

inline void WriteUninstallEntries(const std::vector<UninstallEntry>& entries) {
  for (const UninstallEntry& entry : entries) WriteUninstallEntry(entry);
}

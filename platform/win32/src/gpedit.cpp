// The local Group Policy object over the registry store (win32/gpedit.h).
#include "win32/gpedit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/records.h"
#include "win32/shell.h"

const CLSID CLSID_GroupPolicyObject = {0xEA502722, 0xA23D, 0x11D1, {0xA7, 0xD3, 0x00, 0x00, 0xF8, 0x75, 0x71, 0xE3}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IGroupPolicyObject = {0xEA502723, 0xA23D, 0x11D1, {0xA7, 0xD3, 0x00, 0x00, 0xF8, 0x75, 0x71, 0xE3}};
const GUID REGISTRY_EXTENSION_GUID = {0x35378EAC, 0x683F, 0x11D2, {0xA8, 0x9A, 0x00, 0xC0, 0x4F, 0xBB, 0xCF, 0xA2}};

namespace {

const wchar_t* const kStaging = L"Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy Objects\\LocalMachine";
const REGSAM kView = KEY_WOW64_64KEY;

bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Applies one staged key to its effective twin, then its subkeys.
bool apply(HKEY staged, HKEY effective) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD name_len = 16384, type = 0, size = 0;
    LSTATUS rc = RegEnumValueW(staged, i, name, &name_len, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return false;
    std::vector<BYTE> data(size ? size : 1);
    name_len = 16384;
    if (RegEnumValueW(staged, i, name, &name_len, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
    std::wstring value(name, name_len);
    const std::wstring del = L"**del.";
    if (value.compare(0, del.size(), del) == 0) {
      RegDeleteValueW(effective, value.substr(del.size()).c_str());
      continue;
    }
    if (RegSetValueExW(effective, value.c_str(), 0, type, data.data(), size) != ERROR_SUCCESS) return false;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_len = 256;
    LSTATUS rc = RegEnumKeyExW(staged, i, name, &name_len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return false;
    HKEY from = nullptr, to = nullptr;
    bool ok = RegOpenKeyExW(staged, name, 0, KEY_READ | kView, &from) == ERROR_SUCCESS &&
              RegCreateKeyExW(effective, name, 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, &to, nullptr) ==
                  ERROR_SUCCESS &&
              apply(from, to);
    if (from) RegCloseKey(from);
    if (to) RegCloseKey(to);
    if (!ok) return false;
  }
  return true;
}

class group_policy_object final : public IGroupPolicyObject {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (!same(iid, IID_IUnknown) && !same(iid, IID_IGroupPolicyObject)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IGroupPolicyObject*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT OpenLocalMachineGPO(DWORD flags) override {
    if (win32::ShouldFailCall("OpenLocalMachineGPO")) return E_ACCESSDENIED;
    opened_ = true;
    registry_ = (flags & GPO_OPEN_LOAD_REGISTRY) != 0;
    return S_OK;
  }
  HRESULT GetRegistryKey(DWORD section, HKEY* key) override {
    if (!key) return E_POINTER;
    *key = nullptr;
    if (!opened_ || !registry_ || win32::ShouldFailCall("GetRegistryKey")) return E_FAIL;
    const wchar_t* part = section == GPO_SECTION_MACHINE ? L"\\Machine" : section == GPO_SECTION_USER ? L"\\User" : L"";
    std::wstring path = std::wstring(kStaging) + part;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, key,
                           nullptr) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
  }
  HRESULT Save(BOOL machine, BOOL add, GUID* extension, GUID* tool) override {
    if (!opened_ || !extension || !tool) return E_UNEXPECTED;
    if (win32::ShouldFailCall("GroupPolicySave")) return E_ACCESSDENIED;
    if (machine) {
      // Applying the registry extension makes the staged values the machine's effective policy.
      HKEY staged = nullptr;
      std::wstring path = std::wstring(kStaging) + L"\\Machine";
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, &staged) == ERROR_SUCCESS) {
        HKEY effective = nullptr;
        bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_ALL_ACCESS | kView, &effective) == ERROR_SUCCESS &&
                  apply(staged, effective);
        if (effective) RegCloseKey(effective);
        RegCloseKey(staged);
        if (!ok) return E_FAIL;
      }
    }
    win32::Record(std::string("GroupPolicy Save ") + (machine ? "machine " : "user ") + (add ? "add " : "remove ") +
                  win32::GuidText(*extension) + " " + win32::GuidText(*tool));
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  bool opened_ = false;
  bool registry_ = false;
};

}  // namespace

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return E_NOINTERFACE;
  if (!same(clsid, CLSID_GroupPolicyObject)) return REGDB_E_CLASSNOTREG;
  if (win32::ShouldFailCall("CoCreateInstance")) return E_ACCESSDENIED;
  auto* made = new group_policy_object;
  HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

namespace win32 {

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace win32

// The local Group Policy object, over the registry store. Its machine section is a staging key,
//   HKLM\Software\Microsoft\Windows\CurrentVersion\Group Policy Objects\LocalMachine\Machine
// (64-bit view), whose subtree mirrors HKLM as the policy file does; a value named
// "**del.<name>" is the policy's instruction to delete <name>. Save for the machine applies the
// staged subtree to HKLM (the effective policy) and records one line (records.h):
//   "GroupPolicy Save machine add <extension guid> <tool guid>" ("user"/"remove" likewise).
// Injected failures (fail_calls.h): "CoCreateInstance", "OpenLocalMachineGPO", "GetRegistryKey",
// "GroupPolicySave". Only the class and operations the system uses exist.
//
// Thread-safety: one object on one thread at a time; the registry store itself is shared.
#pragma once
#include <string>

#include "win32/registry.h"
#include "win32/types.h"

typedef GUID IID;
typedef GUID CLSID;

#define CLSCTX_INPROC_SERVER 0x1
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define GPO_OPEN_LOAD_REGISTRY 0x00000001
#define GPO_SECTION_ROOT 0
#define GPO_SECTION_USER 1
#define GPO_SECTION_MACHINE 2

extern const CLSID CLSID_GroupPolicyObject;
extern const IID IID_IUnknown;
extern const IID IID_IGroupPolicyObject;
extern const GUID REGISTRY_EXTENSION_GUID;

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IGroupPolicyObject : IUnknown {
  // GPO_OPEN_LOAD_REGISTRY makes the registry sections available.
  virtual HRESULT OpenLocalMachineGPO(DWORD flags) = 0;
  // A key the caller closes with RegCloseKey; E_FAIL before the registry was loaded.
  virtual HRESULT GetRegistryKey(DWORD section, HKEY* key) = 0;
  virtual HRESULT Save(BOOL machine, BOOL add, GUID* extension, GUID* tool) = 0;

 protected:
  ~IGroupPolicyObject() = default;
};

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);

namespace win32 {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidText(const GUID& guid);
}  // namespace win32

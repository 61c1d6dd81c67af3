// FindResourceW and friends over the table that kestrun_link_resources places in the section
// "kestrun_rsrc" of the executable (win32/resource_table.h).
#include "win32/resource.h"

#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <optional>
#include <tuple>
#include <set>
#include <utility>

#include "win32/module.h"
#include "win32/resource_table.h"

// Defined by the linker when some object of the program has the section; weak, so a program
// without resources links too and sees null.
extern "C" const win32::ResourceEntry __start_kestrun_rsrc[] __attribute__((weak, visibility("hidden")));
extern "C" const win32::ResourceEntry __stop_kestrun_rsrc[] __attribute__((weak, visibility("hidden")));

namespace {

// A type or name as FindResourceW takes it: a number, or an upper-cased name.
struct ResKey {
  bool numbered = false;
  unsigned number = 0;
  std::wstring name;
  bool operator<(const ResKey& o) const {
    return std::tie(numbered, number, name) < std::tie(o.numbered, o.number, o.name);
  }
  bool operator==(const ResKey& o) const {
    return numbered == o.numbered && number == o.number && name == o.name;
  }
};

std::optional<ResKey> KeyOf(LPCWSTR text) {
  ResKey key;
  if (IS_INTRESOURCE(text)) {
    key.numbered = true;
    key.number = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(text));
    return key;
  }
  std::wstring s = text;
  if (!s.empty() && s[0] == L'#') {  // "#110" names the number 110, as on Windows
    if (s.size() < 2 || s.size() > 6) return std::nullopt;
    unsigned n = 0;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] < L'0' || s[i] > L'9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(s[i] - L'0');
    }
    if (n > 0xFFFF) return std::nullopt;
    key.numbered = true;
    key.number = n;
    return key;
  }
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  key.name = std::move(s);
  return key;
}

ResKey TypeKeyOf(const win32::ResourceEntry& e) {
  ResKey key;
  if (e.type_name) {
    key = *KeyOf(e.type_name);
  } else {
    key.numbered = true;
    key.number = e.type_id;
  }
  return key;
}

std::mutex g_lock;
std::set<std::pair<ResKey, unsigned>> g_removed;
bool g_env_read = false;

void ReadEnvLocked() {
  if (g_env_read) return;
  g_env_read = true;
  const char* env = std::getenv("KESTRUN_REMOVE_RESOURCES");
  if (!env) return;
  std::string all = env;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find_first_of(", \t", pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    size_t slash = item.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::wstring type(item.begin(), item.begin() + static_cast<long>(slash));
    unsigned id = static_cast<unsigned>(std::strtoul(item.c_str() + slash + 1, nullptr, 10));
    if (auto key = KeyOf(type.c_str())) g_removed.insert({*key, id});
  }
}

bool IsRemoved(const ResKey& type, unsigned id) {
  std::lock_guard<std::mutex> guard(g_lock);
  ReadEnvLocked();
  return g_removed.count({type, id}) != 0;
}

bool IsOwnModule(HMODULE module) { return module == nullptr || module == GetModuleHandleW(nullptr); }

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  const win32::ResourceEntry* begin = __start_kestrun_rsrc;
  const win32::ResourceEntry* end = __stop_kestrun_rsrc;
  if (!IsOwnModule(module) || begin == nullptr || begin == end) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  if (!name || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto type_key = KeyOf(type);
  auto name_key = KeyOf(name);
  bool type_seen = false;
  if (type_key && name_key && name_key->numbered) {
    for (const auto* e = begin; e != end; ++e) {
      if (!(TypeKeyOf(*e) == *type_key) || IsRemoved(*type_key, e->id)) continue;
      type_seen = true;
      if (e->id == name_key->number) {
        return reinterpret_cast<HRSRC>(const_cast<win32::ResourceEntry*>(e));
      }
    }
  } else if (type_key) {
    // Resources linked here have numbers only; a named resource is never found.
    for (const auto* e = begin; e != end; ++e) {
      if (TypeKeyOf(*e) == *type_key && !IsRemoved(*type_key, e->id)) type_seen = true;
    }
  }
  SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HGLOBAL>(resource);
}

LPVOID LockResource(HGLOBAL data) {
  if (!data) return nullptr;
  const auto* e = reinterpret_cast<const win32::ResourceEntry*>(data);
  return const_cast<unsigned char*>(e->begin);
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* e = reinterpret_cast<const win32::ResourceEntry*>(resource);
  return static_cast<DWORD>(e->end - e->begin);
}

BOOL FreeResource(HGLOBAL data) { return FALSE; }

namespace win32 {

void RemoveResourceForTest(LPCWSTR type, unsigned id) {
  auto key = KeyOf(type);
  if (!key) return;
  std::lock_guard<std::mutex> guard(g_lock);
  ReadEnvLocked();
  g_removed.insert({*key, id});
}

void ResetResourcesForTest() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_removed.clear();
  g_env_read = true;  // the environment's list is dropped too
}

}  // namespace win32

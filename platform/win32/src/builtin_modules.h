// Windows system libraries that the layer itself provides (not part of the published
// interface): their handles and export tables, used by LoadLibraryW and GetProcAddress.
#pragma once
#include <string>

#include "win32/types.h"

namespace win32 {

// The handle of a built-in module named `file_name` (a file name, ".dll" already added), or
// null when the name is not one of them or a test made it missing.
HMODULE BuiltinModule(const std::wstring& file_name);
// True when the handle is one of the built-in modules.
bool IsBuiltinModule(HMODULE module);
// An export of a built-in module; null when it has none of that name.
FARPROC BuiltinExport(HMODULE module, const char* name);

}  // namespace win32

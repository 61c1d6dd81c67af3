// Resources of the executable: the files that kestrun_link_resources (cmake/KestrunResources.cmake)
// linked into it, found by type and id as on Windows.
//
//   HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"THEME");
//   HGLOBAL mem = LoadResource(nullptr, res);
//   const void* bytes = LockResource(mem);  DWORD size = SizeofResource(nullptr, res);
//
// The client links the skin archive as "THEME" 110 and its icons 107 and 108 as RT_GROUP_ICON;
// an icon resource here is one PNG image (256 x 256) rather than an icon directory, to be
// scaled by whoever draws it. Only the executable has resources: the module must be null or
// GetModuleHandleW(nullptr); a library's handle finds none (ERROR_RESOURCE_DATA_NOT_FOUND).
// The bytes stay valid for the life of the process (read-only data of the program).
//
// Thread-safety: any thread; the test hooks are meant to be set before the calls they affect.
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/types.h"

typedef struct HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;

#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)((WORD)(i)))
#endif
#ifndef MAKEINTRESOURCE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#endif
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#endif
#ifndef RT_ICON
#define RT_ICON MAKEINTRESOURCEW(3)
#endif
#ifndef RT_RCDATA
#define RT_RCDATA MAKEINTRESOURCEW(10)
#endif
#ifndef RT_GROUP_ICON
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#endif
#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// FindResourceW: name and type are numbers (MAKEINTRESOURCEW, or a string "#110") or names
// compared without case. Null with ERROR_RESOURCE_DATA_NOT_FOUND when the module has no
// resources, ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_NAME_NOT_FOUND otherwise.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// LoadResource: the handle of the resource's bytes (null for a null resource); nothing is copied.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// LockResource: the resource's first byte (null for a null handle); no lock is taken.
LPVOID LockResource(HGLOBAL data);
// SizeofResource: the size in bytes, 0 for a null resource.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// FreeResource: nothing to free here; returns FALSE as Windows does for a loaded resource.
BOOL FreeResource(HGLOBAL data);

namespace win32 {

// Test hook: FindResourceW treats the resource (type spelled as above, e.g. L"THEME" or
// MAKEINTRESOURCEW(14); id) as absent until ResetResourcesForTest.
void RemoveResourceForTest(LPCWSTR type, unsigned id);
void ResetResourcesForTest();
// Processes a test starts read the same from $KESTRUN_REMOVE_RESOURCES: entries "TYPE/id"
// (a numbered type as "#14"), separated by commas or blanks, e.g. "THEME/110".

}  // namespace win32

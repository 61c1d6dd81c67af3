// The open-file dialog (GetOpenFileNameW). There is no dialog of the system here: the answer
// comes from the dialog provider the program or a test installs (a GTK file chooser, a test's
// scripted choice); without one the dialog counts as cancelled. The provider sees the title,
// the filter and the owner, and names the chosen file as a Windows path.
//
// Thread-safety: any thread; the provider runs on the calling thread.
#pragma once
#include <functional>
#include <string>

#include "win32/types.h"

#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_EXPLORER 0x00080000

typedef struct tagOFNW {
  DWORD lStructSize;
  HWND hwndOwner;
  LPCWSTR lpstrFilter;  // pairs of NUL-terminated texts, ended by an empty one
  LPWSTR lpstrFile;     // the chosen path, NUL-terminated
  DWORD nMaxFile;       // characters of lpstrFile
  LPCWSTR lpstrTitle;
  DWORD Flags;
} OPENFILENAMEW, *LPOPENFILENAMEW;

// TRUE with the chosen path in lpstrFile; FALSE when cancelled, without a provider, or when
// the path does not fit nMaxFile (with its NUL).
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);

namespace win32 {
struct OpenFileDialogRequest {
  HWND owner;
  std::wstring title;
  std::wstring filter;  // the pairs joined with "|"
};
// Returns true and the chosen Windows path, or false for a cancel.
using OpenFileDialogProvider = std::function<bool(const OpenFileDialogRequest& request, std::wstring* path)>;
void SetOpenFileDialogProvider(OpenFileDialogProvider provider);
}  // namespace win32

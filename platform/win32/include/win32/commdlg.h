// The open-file dialog (GetOpenFileNameW). Linux has no common dialogs: the window system the
// UI kit installs (or a test) answers through win32::SetOpenFileDialogHandler; without one the
// dialog is cancelled (FALSE, CommDlgExtendedError 0, the buffer left empty). Every call keeps
// its title, filter and flags for win32::LastOpenFileDialog.
// Thread-safety: any thread; the handler runs on the calling thread.
#pragma once
#include <functional>
#include <string>

#include "win32/types.h"

#define OFN_NODEREFERENCELINKS 0x00100000
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_PATHMUSTEXIST 0x00000800

typedef struct tagOFNW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;       // pairs of NUL-terminated texts, ended by an empty text
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;        // 1-based
  LPWSTR lpstrFile;          // in: initial name; out: the chosen path
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
} OPENFILENAMEW, *LPOPENFILENAMEW;

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
DWORD CommDlgExtendedError();

namespace win32 {
struct OpenFileDialogCall {
  HWND owner = nullptr;
  std::wstring title;
  std::wstring filter;  // the pairs joined with '|'
  DWORD filter_index = 0;
  DWORD flags = 0;
  DWORD max_file = 0;
};
// Answers a dialog: true with `path` set when a file was chosen, false for a cancel. A path
// longer than the caller's buffer fails the call (FNERR_BUFFERTOOSMALL, 0x3003).
using OpenFileDialogHandler = std::function<bool(const OpenFileDialogCall& call, std::wstring& path)>;
void SetOpenFileDialogHandler(OpenFileDialogHandler handler);
OpenFileDialogCall LastOpenFileDialog();
int OpenFileDialogCount();
}  // namespace win32

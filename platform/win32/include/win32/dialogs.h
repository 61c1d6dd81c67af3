// The common file dialogs the client uses: choosing a file to open (GetOpenFileNameW) and a
// folder (SHBrowseForFolderW, SHGetPathFromIDListW, CoTaskMemFree). The dialog itself comes
// from the UI kit (a GtkFileChooserDialog under GTK); tests script the answers instead. With
// neither, the dialog is cancelled. Paths go in and out in Windows form (the layer maps them).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/types.h"

#define OFN_READONLY 0x00000001
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_NODEREFERENCELINKS 0x00100000
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000
#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_NEWDIALOGSTYLE 0x00000040
#define BIF_EDITBOX 0x00000010

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of NUL-terminated texts ("Programs\0*.exe\0"), ended by a NUL
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;  // in: initial name; out: the chosen path
  DWORD nMaxFile;    // characters, with the terminating NUL
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  void* lpfnHook;
  LPCWSTR lpTemplateName;
};
typedef OPENFILENAMEW* LPOPENFILENAMEW;

struct ITEMIDLIST;  // a folder chosen by SHBrowseForFolderW (freed by CoTaskMemFree)
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef LPITEMIDLIST PIDLIST_ABSOLUTE;
typedef LPCITEMIDLIST PCIDLIST_ABSOLUTE;

struct BROWSEINFOW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's own name
  LPCWSTR lpszTitle;
  UINT ulFlags;
  void* lpfn;
  LPARAM lParam;
  int iImage;
};
typedef BROWSEINFOW* LPBROWSEINFOW;

// False when cancelled, or when the path does not fit nMaxFile (CommDlgExtendedError then
// reports FNERR_BUFFERTOOSMALL, 0x3003).
BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn);
DWORD CommDlgExtendedError();
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW bi);  // null when cancelled
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path);  // MAX_PATH characters
void CoTaskMemFree(void* p);

namespace win32 {

// What a file dialog is asked (Linux paths in `initial_dir`, filters as (name, patterns)).
struct FileDialogRequest {
  HWND owner = nullptr;
  bool folder = false;
  std::wstring title;
  std::string initial_dir;
  std::vector<std::pair<std::wstring, std::wstring>> filters;
};

// The kit's dialogs: returns the chosen Linux path, or nothing when cancelled. UI thread.
typedef std::optional<std::string> (*FileDialogProvider)(const FileDialogRequest& request);
void SetFileDialogProvider(FileDialogProvider provider);

// Tests: the next dialogs answer these in order (a Linux path, or nothing for Cancel) without
// showing anything; every request is kept for the test to read.
void ScriptFileDialogsForTest(std::vector<std::optional<std::string>> answers);
std::vector<FileDialogRequest> ScriptedFileDialogRequests();

}  // namespace win32

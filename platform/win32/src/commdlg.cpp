#include "win32/commdlg.h"

#include <cwchar>
#include <mutex>

namespace {
std::mutex g_lock;
win32::OpenFileDialogHandler g_handler;
win32::OpenFileDialogCall g_last;
int g_count = 0;
thread_local DWORD g_error = 0;
constexpr DWORD kBufferTooSmall = 0x3003;
}  // namespace

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
  g_error = 0;
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  win32::OpenFileDialogCall call;
  call.owner = ofn->hwndOwner;
  call.title = ofn->lpstrTitle ? ofn->lpstrTitle : L"";
  for (const wchar_t* p = ofn->lpstrFilter; p && *p; p += wcslen(p) + 1) {
    if (!call.filter.empty()) call.filter += L'|';
    call.filter += p;
  }
  call.filter_index = ofn->nFilterIndex;
  call.flags = ofn->Flags;
  call.max_file = ofn->nMaxFile;
  win32::OpenFileDialogHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_last = call;
    ++g_count;
    handler = g_handler;
  }
  std::wstring path;
  if (!handler || !handler(call, path)) return FALSE;
  if (path.size() + 1 > ofn->nMaxFile) {
    g_error = kBufferTooSmall;
    return FALSE;
  }
  wmemcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  return TRUE;
}

DWORD CommDlgExtendedError() { return g_error; }

namespace win32 {
void SetOpenFileDialogHandler(OpenFileDialogHandler handler) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_handler = std::move(handler);
}
OpenFileDialogCall LastOpenFileDialog() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_last;
}
int OpenFileDialogCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_count;
}
}  // namespace win32

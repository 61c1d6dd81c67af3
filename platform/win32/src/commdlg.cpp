#include "win32/commdlg.h"

#include <cwchar>
#include <mutex>

namespace win32 {
namespace {
std::mutex g_lock;
OpenFileDialogProvider& Provider() {
  static OpenFileDialogProvider* p = new OpenFileDialogProvider();
  return *p;
}
}  // namespace

void SetOpenFileDialogProvider(OpenFileDialogProvider provider) {
  std::lock_guard<std::mutex> guard(g_lock);
  Provider() = std::move(provider);
}
}  // namespace win32

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  win32::OpenFileDialogProvider provider;
  {
    std::lock_guard<std::mutex> guard(win32::g_lock);
    provider = win32::Provider();
  }
  if (!provider) return FALSE;
  win32::OpenFileDialogRequest request{ofn->hwndOwner, ofn->lpstrTitle ? ofn->lpstrTitle : L"", L""};
  for (const wchar_t* p = ofn->lpstrFilter; p && *p; p += wcslen(p) + 1) {
    if (!request.filter.empty()) request.filter += L"|";
    request.filter += p;
  }
  std::wstring path;
  if (!provider(request, &path) || path.size() + 1 > ofn->nMaxFile) return FALSE;
  wcsncpy(ofn->lpstrFile, path.c_str(), ofn->nMaxFile);
  return TRUE;
}

#include "win32/dialogs.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "win32/error.h"
#include "win32/paths.h"

namespace {

std::mutex g_mu;
win32::FileDialogProvider g_provider = nullptr;
bool g_scripted = false;
std::deque<std::optional<std::string>> g_answers;
std::vector<win32::FileDialogRequest> g_requests;
DWORD g_last_error = 0;

constexpr DWORD kBufferTooSmall = 0x3003;

std::optional<std::string> Ask(const win32::FileDialogRequest& request) {
  win32::FileDialogProvider provider = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_scripted) {
      g_requests.push_back(request);
      if (g_answers.empty()) return std::nullopt;
      std::optional<std::string> a = g_answers.front();
      g_answers.pop_front();
      return a;
    }
    provider = g_provider;
  }
  return provider ? provider(request) : std::nullopt;
}

// The folder part of a Windows path and the name after it.
std::wstring NameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What a folder handle holds: its Windows path.
struct Folder {
  std::wstring path;
};

}  // namespace

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
  g_last_error = 0;
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  win32::FileDialogRequest request;
  request.owner = ofn->hwndOwner;
  if (ofn->lpstrTitle) request.title = ofn->lpstrTitle;
  if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir) request.initial_dir = win32::MapPath(ofn->lpstrInitialDir);
  for (LPCWSTR f = ofn->lpstrFilter; f && *f;) {
    std::wstring name = f;
    f += name.size() + 1;
    if (!*f) break;
    std::wstring patterns = f;
    f += patterns.size() + 1;
    request.filters.emplace_back(name, patterns);
  }
  std::optional<std::string> chosen = Ask(request);
  if (!chosen) return FALSE;
  std::wstring path = win32::ToWindowsPath(*chosen);
  if (path.size() + 1 > ofn->nMaxFile) {
    g_last_error = kBufferTooSmall;
    return FALSE;
  }
  wcscpy(ofn->lpstrFile, path.c_str());
  size_t name_at = path.size() - NameOf(path).size();
  ofn->nFileOffset = static_cast<WORD>(name_at);
  size_t dot = path.find_last_of(L'.');
  ofn->nFileExtension = static_cast<WORD>(dot == std::wstring::npos || dot < name_at ? path.size() : dot + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > NameOf(path).size())
    wcscpy(ofn->lpstrFileTitle, NameOf(path).c_str());
  return TRUE;
}

DWORD CommDlgExtendedError() { return g_last_error; }

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW bi) {
  if (!bi) return nullptr;
  win32::FileDialogRequest request;
  request.owner = bi->hwndOwner;
  request.folder = true;
  if (bi->lpszTitle) request.title = bi->lpszTitle;
  std::optional<std::string> chosen = Ask(request);
  if (!chosen) return nullptr;
  auto* folder = new Folder{win32::ToWindowsPath(*chosen)};
  if (bi->pszDisplayName) {
    std::wstring name = NameOf(folder->path).substr(0, MAX_PATH - 1);
    wcscpy(bi->pszDisplayName, name.c_str());
  }
  return reinterpret_cast<PIDLIST_ABSOLUTE>(folder);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path) {
  if (!pidl || !path) return FALSE;
  const auto* folder = reinterpret_cast<const Folder*>(pidl);
  if (folder->path.size() + 1 > MAX_PATH) {
    path[0] = 0;
    return FALSE;
  }
  wcscpy(path, folder->path.c_str());
  return TRUE;
}

void CoTaskMemFree(void* p) {
  // The only blocks this layer hands out for CoTaskMemFree are folder handles.
  delete reinterpret_cast<Folder*>(p);
}

namespace win32 {

void SetFileDialogProvider(FileDialogProvider provider) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_provider = provider;
}

void ScriptFileDialogsForTest(std::vector<std::optional<std::string>> answers) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_scripted = true;
  g_answers.assign(answers.begin(), answers.end());
  g_requests.clear();
}

std::vector<FileDialogRequest> ScriptedFileDialogRequests() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_requests;
}

}  // namespace win32

#include "win32/clipboard.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/error.h"

namespace {

struct Block {
  SIZE_T size;
  unsigned char* data;
};

void FreeBlock(Block* b);

// The clipboard's blocks; what is left at exit is freed with it.
struct Formats : std::map<UINT, Block*> {
  ~Formats() {
    for (auto& f : *this) FreeBlock(f.second);
  }
};

std::mutex g_mu;
bool g_open = false;
Formats g_formats;
void (*g_observer)() = nullptr;

void FreeBlock(Block* b) {
  if (!b) return;
  free(b->data);
  delete b;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  auto* b = new Block{dwBytes, static_cast<unsigned char*>(calloc(dwBytes ? dwBytes : 1, 1))};
  (void)uFlags;
  return b;
}
LPVOID GlobalLock(HGLOBAL hMem) { return hMem ? static_cast<Block*>(hMem)->data : nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // lock count reaches 0: FALSE with no error, as on Windows
SIZE_T GlobalSize(HGLOBAL hMem) { return hMem ? static_cast<Block*>(hMem)->size : 0; }
HGLOBAL GlobalFree(HGLOBAL hMem) {
  FreeBlock(static_cast<Block*>(hMem));
  return nullptr;
}

BOOL OpenClipboard(HWND) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  g_open = true;
  return TRUE;
}

BOOL CloseClipboard() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return FALSE;
  g_open = false;
  return TRUE;
}

BOOL EmptyClipboard() {
  void (*observer)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_open) return FALSE;
    for (auto& f : g_formats) FreeBlock(f.second);
    g_formats.clear();
    observer = g_observer;
  }
  if (observer) observer();
  return TRUE;
}

HANDLE SetClipboardData(UINT uFormat, HANDLE hMem) {
  void (*observer)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_open || !hMem) return nullptr;
    auto it = g_formats.find(uFormat);
    if (it != g_formats.end()) FreeBlock(it->second);
    g_formats[uFormat] = static_cast<Block*>(hMem);
    observer = g_observer;
  }
  if (observer) observer();
  return hMem;
}

HANDLE GetClipboardData(UINT uFormat) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_open) return nullptr;
  auto it = g_formats.find(uFormat);
  return it == g_formats.end() ? nullptr : it->second;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_formats.count(format) ? TRUE : FALSE;
}

namespace win32 {

bool GetClipboardUnicodeBytes(std::string* bytes) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_formats.find(CF_UNICODETEXT);
  if (it == g_formats.end()) return false;
  const unsigned char* d = it->second->data;
  size_t n = 0;
  while (n + 1 < it->second->size && (d[n] || d[n + 1])) n += 2;
  bytes->assign(reinterpret_cast<const char*>(d), n);
  return true;
}

void SetClipboardObserver(void (*observer)()) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_observer = observer;
}

}  // namespace win32

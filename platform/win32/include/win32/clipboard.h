// The clipboard and movable global memory, as the client uses them: text goes in as
// CF_UNICODETEXT, i.e. UTF-16 bytes with a terminating NUL (wchar_t is 32-bit here, so callers
// convert with win32::WideToUtf16). The clipboard is the process's own; the UI kit's GTK
// backend mirrors text to the display's clipboard.
#pragma once
#include "win32/types.h"
#include "win32/window.h"

#define CF_TEXT 1
#define CF_UNICODETEXT 13
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
typedef HANDLE HGLOBAL;

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);  // a heap block with its size
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);  // null on success

BOOL OpenClipboard(HWND hWndNewOwner);  // fails (ERROR_ACCESS_DENIED) while already open
BOOL CloseClipboard();
BOOL EmptyClipboard();                  // only while open
HANDLE SetClipboardData(UINT uFormat, HANDLE hMem);  // takes the block; only while open
HANDLE GetClipboardData(UINT uFormat);  // the clipboard keeps owning it; only while open
BOOL IsClipboardFormatAvailable(UINT format);

namespace win32 {
// Test and kit access: the UTF-16 bytes of CF_UNICODETEXT (without the NUL), false when none.
bool GetClipboardUnicodeBytes(std::string* bytes);
// Called after every change of the clipboard (the GTK backend mirrors it); any thread.
void SetClipboardObserver(void (*observer)());
}  // namespace win32

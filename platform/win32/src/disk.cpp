#include "win32/disk.h"

#include <sys/statvfs.h>

#include <mutex>
#include <string>

#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/paths.h"

#ifndef ERROR_NOT_READY
#define ERROR_NOT_READY 21L
#endif

namespace win32 {
namespace {
std::mutex g_lock;
std::optional<uint64_t> g_free;
}  // namespace

void SetDiskFreeSpaceForTest(std::optional<uint64_t> free_bytes) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_free = free_bytes;
}

}  // namespace win32

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free) {
  if (win32::ShouldFailCall("GetDiskFreeSpaceExW")) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  std::string path = win32::MapPath(directory ? directory : L"");
  struct statvfs st;
  // A folder still to be made is measured on the volume of its nearest existing parent.
  while (statvfs(path.c_str(), &st) != 0) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  uint64_t all = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  uint64_t free_all = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  {
    std::lock_guard<std::mutex> guard(win32::g_lock);
    if (win32::g_free) avail = free_all = *win32::g_free;
  }
  if (free_to_caller) free_to_caller->QuadPart = avail;
  if (total) total->QuadPart = all;
  if (total_free) total_free->QuadPart = free_all;
  return TRUE;
}

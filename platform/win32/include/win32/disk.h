// Disk space of the simulated machine's volumes.
#pragma once
#include <cstdint>
#include <optional>

#include "win32/types.h"

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// GetDiskFreeSpaceExW: statvfs of the mapped folder (the nearest existing folder of the path):
// bytes free to the caller, total bytes, bytes free. Any out pointer may be null. FALSE with
// ERROR_PATH_NOT_FOUND when no folder of the path exists; fails with ERROR_NOT_READY when
// listed in KESTRUN_FAIL_CALLS.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free);

namespace win32 {

// Makes every volume report this many free bytes (std::nullopt: the real figure again).
void SetDiskFreeSpaceForTest(std::optional<uint64_t> free_bytes);

}  // namespace win32

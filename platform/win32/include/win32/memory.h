// Memory from the system, as Windows programs ask for it:
//  - VirtualAlloc / VirtualFree: whole pages of their own (an anonymous private mapping here, of
//    small pages, each resident from its first touch), returned to the system by
//    VirtualFree(p, 0, MEM_RELEASE). Only reserving and committing
//    together (MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, at an address the system chooses) is
//    supported; anything else fails with ERROR_INVALID_PARAMETER.
//  - _heapmin: the C runtime heap gives the unused memory it holds back to the system
//    (malloc_trim here: free pages of every arena). 0 on success.
// Thread-safety: every call may be made from any thread.
#pragma once
#include <cstddef>

#include "win32/types.h"

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04
#define ERROR_INVALID_ADDRESS 487L

// Null (last error set) on failure; the pages read as zero.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect);
// `size` must be 0 with MEM_RELEASE and `address` what VirtualAlloc returned; FALSE otherwise
// (ERROR_INVALID_PARAMETER, or ERROR_INVALID_ADDRESS for an address it did not return).
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
int _heapmin();

// VirtualAlloc / VirtualFree over anonymous mappings, and _heapmin over malloc_trim.
#include "win32/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

#include "win32/error.h"

namespace {

// Mapping sizes by address: VirtualFree releases a whole allocation without being told its size.
std::mutex g_lock;
std::unordered_map<void*, size_t>& sizes() {
  static auto* table = new std::unordered_map<void*, size_t>;  // outlives every static user
  return *table;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect) {
  if (address != nullptr || size == 0 || allocation_type != (MEM_RESERVE | MEM_COMMIT) || protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  sizes()[p] = size;
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  if (address == nullptr || size != 0 || free_type != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = sizes().find(address);
    if (it == sizes().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    sizes().erase(it);
  }
  munmap(address, length);
  return TRUE;
}

int _heapmin() {
  malloc_trim(0);
  return 0;
}

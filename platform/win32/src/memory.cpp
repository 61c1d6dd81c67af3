// VirtualAlloc / VirtualFree over anonymous mappings, and _heapmin over malloc_trim.
#include "win32/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "win32/error.h"

namespace {

// Mapping sizes by address: VirtualFree releases a whole allocation without being told its size.
// Spread over shards by address, so that threads releasing different mappings do not queue on
// one lock (the system's own work, the unmapping, happens outside them).
struct SizeShard {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;
};
constexpr size_t kSizeShards = 16;
SizeShard& shard_of(void* address) {
  static auto* shards = new SizeShard[kSizeShards];  // outlives every static user
  // Mappings start on page boundaries: the page number picks the shard.
  return shards[(reinterpret_cast<uintptr_t>(address) >> 12) % kSizeShards];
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
  // Small pages, as Windows commits them: where the system backs memory with huge pages
  // whenever it can, neighbouring allocations merged into one large range would otherwise become
  // resident 2 MiB at a time, at a program's first touch of any of them.
  madvise(p, size, MADV_NOHUGEPAGE);
  SizeShard& shard = shard_of(p);
  std::lock_guard<std::mutex> guard(shard.lock);
  shard.sizes[p] = size;
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  if (address == nullptr || size != 0 || free_type != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t length = 0;
  {
    SizeShard& shard = shard_of(address);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.sizes.find(address);
    if (it == shard.sizes.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    shard.sizes.erase(it);
  }
  munmap(address, length);
  return TRUE;
}

int _heapmin() {
  malloc_trim(0);
  return 0;
}

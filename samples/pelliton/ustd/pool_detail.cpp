// Memory of the pools' block records: pages of their own per record, returned on delete.
#include "ustd/pool_detail.h"

#include <windows.h>

namespace ustd {
namespace net {
namespace iocp {
namespace detail {
namespace {

std::atomic<size_t> g_mapped{0};

}  // namespace

void* PageBacked::operator new(size_t size, const std::nothrow_t&) noexcept {
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p) g_mapped.fetch_add(size);
  return p;
}

void* PageBacked::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void PageBacked::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  VirtualFree(p, 0, MEM_RELEASE);
  g_mapped.fetch_sub(size);
}

size_t PageBacked::mapped_bytes() { return g_mapped.load(); }

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd

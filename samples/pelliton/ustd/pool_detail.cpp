// Memory of the pools' block records: one private mapping per record, returned on delete.
#include "ustd/pool_detail.h"

#include <sys/mman.h>
#include <unistd.h>

namespace ustd {
namespace net {
namespace iocp {
namespace detail {
namespace {

std::atomic<size_t> g_mapped{0};

size_t mapping_size(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* PageBacked::operator new(size_t size, const std::nothrow_t&) noexcept {
  size_t length = mapping_size(size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_mapped.fetch_add(length);
  return p;
}

void* PageBacked::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void PageBacked::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  size_t length = mapping_size(size);
  munmap(p, length);
  g_mapped.fetch_sub(length);
}

size_t PageBacked::mapped_bytes() { return g_mapped.load(); }

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd

// libFuzzer target of the relay engine's readers of server bytes (see relay_road_driver.h): the
// first byte chooses the reader, a broken invariant aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "relay_road_driver.h"

namespace {
void fail(const char* what) {
  std::fprintf(stderr, "relay_road_fuzz: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs past a few kilobytes add nothing the model can tell apart and slow every run.
  if (size > 4096) return 0;
  relay_fuzz::check_any(data, size, fail);
  return 0;
}

// Stores that several processes of the machine write at once (profile files, registry hives,
// service records, the proxy flags): the test hook that stops a writer inside its write.
#pragma once
#include <functional>
#include <string>

namespace win32 {

// Test hook: called on the thread that took a store's lock, right after it took it, with the
// store's name (empty hook: none). A test stops a writer process there.
void SetStoreLockHookForTest(std::function<void(const std::string& store)> hook);

}  // namespace win32

// Shared between the framework thread and the registry (not part of the kit's interface).
#pragma once

namespace nbase {
class FrameworkThread;
namespace internal {

// The framework thread whose body runs on the calling thread, or null.
FrameworkThread*& CurrentFrameworkThread();
// Removes every registration of `thread` (it is being destroyed).
void ForgetThread(FrameworkThread* thread);

}  // namespace internal
}  // namespace nbase

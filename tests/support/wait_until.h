// keskestest::WaitUntil: a test's wait for work that another thread or process does, bounded by real
// time. Tests only.
//
// A test that waits for a worker thread, a child process or a peer socket polls the condition
// the work makes true, never a count of rounds or a span of virtual time: on a loaded 2-core
// machine under the sanitizers a child process may need seconds to start. The ceiling only ends
// a wait whose work never comes, so it is long (kWaitCeiling); a test never fails on a shorter
// time. In an assertion, Eventually names what did not happen:
//
//   ASSERT_TRUE(kestest::Eventually("the updater wrote its record", [&] { return Exists(record); }));
//
// Thread-safety: `done` runs on the calling thread only.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace kestest {

// How long a wait for another thread or process may take before the test fails.
inline constexpr std::chrono::milliseconds kWaitCeiling{60000};

// Polls `done` every `poll` until it holds or `ceiling` of real time has passed; returns done().
template <typename F>
bool WaitUntil(F&& done, std::chrono::milliseconds ceiling = kWaitCeiling,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// WaitUntil as an assertion result whose failure says what did not happen, and within how long.
template <typename F>
::testing::AssertionResult Eventually(const std::string& what, F&& done,
                                      std::chrono::milliseconds ceiling = kWaitCeiling) {
  if (WaitUntil(done, ceiling)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not within " << ceiling.count() / 1000.0 << " s: " << what;
}

}  // namespace kestest

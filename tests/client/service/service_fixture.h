// Test helpers of the service API client: the stand-in service started in-process and the
// client's transfer settings pointed at it (its CA, every host name mapped to its listeners and
// a catch-all to a closed loopback port, and a time scale of 100 ms per service second).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "service_sim.h"
#include "support/httptransfer.h"

namespace svctest {

constexpr long kMsPerSecond = 100;

// Starts sim and points the transfers at it; overrides map a host to another local port.
inline void PointTransfersAt(const simsvc::ServiceSim& sim, const std::map<std::string, int>& overrides = {}) {
  TransferSettings settings;
  settings.caFile = sim.CaFile();
  settings.connectTo = sim.ConnectTo(overrides);
  settings.msPerSecond = kMsPerSecond;
  SetTransferSettings(settings);
}

// Every text of a file or stream that may hold secrets must not contain needle.
inline ::testing::AssertionResult Lacks(const std::string& haystack, const std::string& needle,
                                        const std::string& what) {
  if (needle.empty() || haystack.find(needle) == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " holds \"" << needle << "\"";
}

}  // namespace svctest

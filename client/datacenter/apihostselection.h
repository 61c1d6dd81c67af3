// ApiHostSelection: the user-API base URL the client and the engine use, chosen at run time
// from the build-number document's region "1" list and three built-in endpoints; a candidate
// is taken only after it answered the probe (CLogicHelper::ProbeApiHost).
//
// Thread rules: the choice runs on whichever thread needs a base URL (THREAD_UI, THREAD_PROTO,
// the start-up batch, the engine's threads through the host interface). The lock guards the
// fields only: the probes run without it and a found host is published under it, so a reader
// of the current host never waits for a probe. Two threads may choose at once; the first host
// published wins.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class ApiHostSelection {
 public:
  ApiHostSelection();

  // Chooses the current host when it is empty (region 1 list, then the built-in endpoints,
  // skipping the previous host); blocks for the probes.
  void GetApiBaseUrl();
  // Chooses the second host from the built-in endpoints when the region index is not -1.
  void ProbeApiBaseUrl();
  // The current host moves to the previous host and a new choice runs (host interface).
  void SwitchHost();

  // Thread-safe copies.
  std::wstring GetCurrentHost() const;
  std::wstring GetSecondHost() const;
  std::wstring GetPreviousHost() const;
  int32_t GetRegionIndex() const;
  void SetRegionIndex(int32_t index);   // the location load sets 1

  // The three built-in user-API endpoints, first to third (HTTPS, ending in "/").
  std::wstring m_builtinHosts[3];
  // Unguarded fields; use the accessors above from other threads.
  int32_t m_regionIndex = -1;
  std::wstring m_currentHost;
  std::wstring m_secondHost;
  std::string m_currentHostUtf8;
  std::string m_secondBaseUrl;
  std::wstring m_previousHost;

  mutable std::recursive_mutex m_lock;

 private:
  bool TryCandidate(std::wstring candidate);
};

// The folder of the running program with its trailing backslash.
std::wstring GetExeDirectory();
// The base URL of the service's web pages, ending in "/" (or "\" when the document's ends so).
std::wstring GetWebBaseUrl();
// The built-in web-page base address.
extern const wchar_t* const kBuiltinWebBaseUrl;

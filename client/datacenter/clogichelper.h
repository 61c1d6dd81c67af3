// CLogicHelper: the client's service API requests. Only the operations the data center and
// the engine bridge call are here so far.
#pragma once
#include <cstdint>
#include <string>

class CDataCenter;

class CLogicHelper {
 public:
  // True when a GET of baseUrl + "tools/system_time" completes within timeoutMs and the
  // reply contains "time" (case-insensitive). The peer and its host name are verified
  // against the system trust store, or against caFile when given.
  static bool ProbeApiHost(const std::wstring& baseUrl);
  // The CA file for the service's TLS peers ("" = system trust store) and the probe time-out.
  static void SetCaFile(const std::string& path);
  static std::string GetCaFile();
  static void SetProbeTimeoutMs(long ms);

  // Reads the account's recent games ("recent_game_%d.dat") into the session.
  static void LoadUserRecentGames();
  static void SaveUserRecentGames();

  // Start-up data load steps (synchronous); absent services leave the records as they are.
  static void LoadGeoIP();
  static void GetGameLibrary();
  static void GetToolSetting(CDataCenter* dc);
  static void GetUpdateTime(std::string token);

  // Sets the session's start flags from the client's command line (null: the process's own):
  // the whole, case-sensitive arguments "-noupdate", "-installreport", "-uninstallreport" and
  // "-test". Called once by the entry function before other threads start.
  static void ParseCommandLine(const wchar_t* commandLine);
  // Writes dnsServer as "NameServer" of every wired adapter, tells the DHCP client and flushes
  // the DNS cache; stops at once (true, nothing flushed) at an adapter already using it. False
  // when the adapter list cannot be read or the text is not a dotted IPv4 address.
  static bool SetAdapterDns(const std::string& dnsServer);
};

// ClientConfig: the client's settings store, a member of the data center. It knows the paths of
// the client's INI files below the data root, reads and writes the user's settings record
// (SettingInfo) in section "Setting_Info" of "datacenter\local_setting.ini", looks up a game's
// start path in "datacenter\local_gamestartpath.ini", records game-list versions in the data
// root's "config.ini", and holds the install channel (registry, 32-bit view), the client's own
// file version and a province code found at start-up. All file access goes through the
// platform's profile calls, one key at a time.
//
// Writes never wait on the store: every key the client writes to its profile files (these, and
// the others that go through WriteKey) is queued to the store's writer (CProfileWriter, its own
// thread), which puts it in place in the order made and tries again later, with a line in
// "log\umain.log", while the store is busy. Reads look at the writes not yet in place first, so a
// read made after a write gives the written value at once (a settings window reopened right after
// its save shows the save). Reads take no lock between processes.
//
//   CDataCenter::GetInstance()->m_clientConfig.Load();          // once, at start-up
//   SettingInfo info;
//   config.GetSettingInfo(info);
//   info.close_min = 0;
//   config.SetSettingInfo(info);
//
// Thread-safety: every operation may be called from any thread, and none waits for another
// process. Load, GetSettingInfo, SetSettingInfo, SetDnsInfo and GetGameStartPath hold m_lock for
// their whole run (a record is read and queued whole); other code that reads or writes keys of
// these files ("dnsinfo", "Start_Path") takes m_lock too and goes through ReadKey and WriteKey.
// SetVersion, GetAutoLogin and the SetAutoLogin calls take no lock (one key each). The fields
// below are written by Load only (and the three address caches by the service client).
//
// Secrets: the "token" key is read (GetSettingInfo) and never written, and never logged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "support/profile_writer.h"

struct SettingInfo;

class ClientConfig {
 public:
  ClientConfig();  // all strings and paths empty

  // Builds the paths, creates the settings and start-path files with their first keys when they
  // are missing, creates the plugin folder, reads the install channel and the own version.
  // Always true. Called once at start-up, before any other operation.
  bool Load();

  // Every key of "Setting_Info" into `out` (defaults for missing or empty keys), under the lock.
  void GetSettingInfo(SettingInfo& out);
  // Writes the record's keys (ints with "%d"; "token" is not written), under the lock.
  void SetSettingInfo(const SettingInfo& in);
  // "dnsinfo" = value, under the lock.
  void SetDnsInfo(int32_t value);
  // "path_<id>" of section "Start_Path" (empty when missing), under the lock.
  void GetGameStartPath(int32_t gameId, std::wstring& out);
  // "version1" (first) or "version0" of section "version" of the data root's "config.ini".
  void SetVersion(std::wstring text, bool first);
  // "auto_login" as an int, 0 when missing.
  int32_t GetAutoLogin();
  // "auto_login" = "1" (always switches automatic login on).
  void SetAutoLogin();
  // "auto_login" = value ("%d"): puts back what a login that did not finish had changed.
  void SetAutoLogin(int32_t value);
  // Fills the install channel from HKLM\SOFTWARE\Kestrun "src_channel" (32-bit view) unless it
  // is filled already; "guanwang" when the registry has none.
  void ReadInstallChannel();
  // Queues `key` = `value` in `section` of `file` (any of the client's profile files) to the
  // store's writer; returns at once.
  void WriteKey(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                const std::wstring& value);
  // The key as the store holds it: its last write not yet in place, else the file's value (or
  // `defaultValue` when the file has no such key); up to 4095 characters.
  std::wstring ReadKey(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& defaultValue = L"");
  // Waits up to timeoutMs until every write made so far is in place (or was dropped as one that
  // can never be made); true when none is left. For the program's end and tests: never on the UI
  // thread while its loop runs.
  bool WaitForWrites(int timeoutMs);
  CProfileWriter& Writer() { return m_writer; }
  // Empties `out`, then reads the key (empty default, 4096-character buffer) into it.
  static void ReadIniString(const std::wstring& path, const std::wstring& section,
                            const std::wstring& key, std::wstring& out);

  // The store's lock (not recursive). Outside users of these files take it around their calls.
  std::mutex& Lock() { return m_lock; }

  std::wstring m_strChannel;        // install channel; empty until Load
  std::wstring m_strVersion;        // own file version "%d.%d.%d.%d"; empty without a resource
  std::string m_strProvCode;        // province code override (UTF-8); empty after Load
  std::wstring m_strClientVersion;  // the same text as m_strVersion, read by the service client
  std::mutex m_lock;
  std::wstring m_strSettingFile;    // <data root>datacenter\local_setting.ini
  std::wstring m_strStartPathFile;  // <data root>datacenter\local_gamestartpath.ini
  std::wstring m_strLoginTimeFile;  // <data root>datacenter\local_LoginTime.ini (unused)
  std::wstring m_strGeoFile;        // never assigned: the province code stays empty
  std::wstring m_strConfigFile;     // <data root>config.ini
  std::wstring m_strDownloadPath;   // <data root>downloaded\ (default of "downloadpath")
  std::wstring m_strPluginPath;     // <data root>plugin\ (default of "pluginpath")
  // Game-library address caches of the service client ("gamelib"; unused; "game_lib1/2").
  std::string m_strGameLibAddr;
  std::string m_strGameLibAddrUnused;
  std::string m_strGameLibMirrorAddr;

 private:
  CProfileWriter m_writer;  // every write of the client's profile files
};

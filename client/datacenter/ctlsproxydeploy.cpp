// The local TLS proxy deployment of the engine bridge: unpacks "sslproxy.zip" below the
// engine data folder, runs the certificate tool after a fresh unpack, and moves a delivered
// configuration archive ("nginx.zip") into the proxy's "conf" folder.
#include <windows.h>
#include <win32/crtfile.h>
#include <win32/paths.h>
#include <shellapi.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/cenginelogichelper.h"
#include "datacenter/zipreader.h"

namespace {

const char kMarkerText[] = "ngix core updated!";

// Starts a tool the deployment unpacked, by its absolute path with the given working folder,
// without waiting. The engine data folder holds programs of ours, so the shell may start them.
void StartProgramIn(const std::wstring& program, const std::wstring& folder, const std::wstring& dataFolder) {
  win32::AddProgramFolder(dataFolder);
  ShellExecuteW(nullptr, L"open", program.c_str(), nullptr, folder.c_str(), SW_HIDE);
}

bool SameFileBytes(const std::wstring& a, const std::wstring& b) {
  FILE* fa = _wfopen(a.c_str(), L"rb");
  FILE* fb = _wfopen(b.c_str(), L"rb");
  bool same = fa != nullptr && fb != nullptr;
  while (same) {
    char ba[4096];
    char bb[4096];
    size_t na = fread(ba, 1, sizeof(ba), fa);
    size_t nb = fread(bb, 1, sizeof(bb), fb);
    if (na != nb || memcmp(ba, bb, na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

// A private temporary folder for the configuration test extraction.
std::wstring PrivateTempFolder() {
  static std::atomic<uint32_t> counter{0};
  wchar_t temp[MAX_PATH] = {0};
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"kestrun_conf_" + IntToWString(static_cast<int32_t>(GetCurrentProcessId())) +
                        L"_" + IntToWString(static_cast<int32_t>(counter.fetch_add(1))) + L"\\";
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

}  // namespace

void CEngineLogicHelper::DeployTlsProxy() {
  const std::wstring dataFolder = m_engineDataRoot;
  SetEngineDataFolder(dataFolder);
  const std::wstring proxyProgram = dataFolder + L"sslproxy\\proxy\\Sorwick.exe";
  std::string marker;
  bool deployed = CDBHelper::ReadDataFile(marker, L"0406.txt") && !marker.empty() &&
                  PathFileExistsW(proxyProgram.c_str());
  if (!deployed) {
    SHCreateDirectoryExW(nullptr, dataFolder.c_str(), nullptr);
    CZipReader archive;
    if (archive.Open(ProgramFolder() + L"sslproxy.zip")) {
      const std::wstring target = dataFolder + L"sslproxy\\";
      for (int i = 0; i < archive.Count(); ++i) archive.ExtractBelow(i, target);
      archive.Close();
      CDBHelper::WriteFile(kMarkerText, L"0406.txt");
      const std::wstring certFolder = dataFolder + L"sslproxy\\cert\\";
      StartProgramIn(certFolder + L"Ostrel.exe", certFolder, dataFolder);
    }
  }
  DeployProxyConfig();
}

void CEngineLogicHelper::DeployProxyConfig() {
  const std::wstring delivered = ProgramFolder() + L"nginx.zip";
  CZipReader archive;
  if (!archive.Open(delivered, m_proxyConfigPassword)) return;
  // The first item is extracted only to prove the password; it goes to a private folder.
  std::wstring tempFolder = PrivateTempFolder();
  std::wstring tempConf = tempFolder + L"nginx.conf";
  bool passwordRight = archive.Extract(0, tempConf);
  archive.Close();
  DeleteFileW(tempConf.c_str());
  RemoveDirectoryW(tempFolder.c_str());
  if (!passwordRight) {
    KLOG_WARN(L"log\\Engine.log") << L"nginx.zip: the configuration archive cannot be read with the configured password";
    return;
  }
  const std::wstring placed = GetEngineDataFolder() + L"sslproxy\\proxy\\conf\\nginx.zip";
  CopyFileW(delivered.c_str(), placed.c_str(), FALSE);
  // The delivered archive leaves the program folder only once its copy is in place.
  if (SameFileBytes(delivered, placed)) {
    DeleteFileW((ProgramFolder() + L"nginx.conf").c_str());
    DeleteFileW(delivered.c_str());
  }
}

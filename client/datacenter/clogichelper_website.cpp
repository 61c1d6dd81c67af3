// CLogicHelper: the local web-page archive beside the client and the start of the local page
// server that serves it.
#include <shellapi.h>
#include <windows.h>
#include <win32/codepage.h>

#include <atomic>
#include <mutex>

#include "base/logger.h"
#include "base/machine_id.h"
#include "base/string_util.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/zipreader.h"

namespace {

const wchar_t kLogicLog[] = L"log\\Logic.log";
const wchar_t kWebsiteFolder[] = L"C:\\ProgramData\\Kestrun_Person\\cef_temp\\";
const wchar_t kServedFolder[] = L"C:\\ProgramData\\Kestrun_Person\\cef_temp";

std::mutex g_lock;
std::wstring g_serverAddress = L"127.0.0.1:10355";
std::atomic<DWORD> g_serverPid{0};

const std::vector<std::wstring>& WebsiteArchives() {
  static const std::vector<std::wstring> archives = {L"kestrun_website.zip"};
  return archives;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (towlower(text[text.size() - tail.size() + i]) != towlower(tail[i])) return false;
  }
  return true;
}

// Unpacks every entry below the target folder; true only when every entry was unpacked.
// Entries whose names would leave the folder are refused.
bool UnpackArchive(const std::wstring& path) {
  KLOG_INFO(kLogicLog) << "extractZipFile :" << path;
  if (!EndsWithNoCase(path, L"website.zip")) return false;
  CZipReader reader;
  if (!reader.Open(path)) return false;
  bool all = true;
  for (int i = 0; i < reader.Count(); ++i) {
    if (!reader.ExtractBelow(i, kWebsiteFolder)) {
      KLOG_ERROR(kLogicLog) << "extractZipFile refused or failed entry :" << reader.Name(i);
      all = false;
    }
  }
  reader.Close();
  return all;
}

}  // namespace

void extractZipFile(std::wstring path) { UnpackArchive(path); }

void CLogicHelper::UpdateLocalWebsite() {
  for (const std::wstring& name : WebsiteArchives()) {
    const std::wstring path = GetExeDirectory() + name;
    std::string record;
    if (CDBHelper::ReadDataFile(record, name + L".txt")) {
      record.erase(std::find(record.begin(), record.end(), '\0'), record.end());
    } else {
      record.clear();
    }
    const DWORD start = GetTickCount();
    const std::string md5 = Md5OfFile(path);
    if (!md5.empty() && md5 != record) {
      // The record is written only after a complete unpack, so a failed one is tried again at
      // the next start instead of leaving the folder short of pages.
      if (UnpackArchive(path)) CDBHelper::WriteFile(md5, name + L".txt");
    }
    KLOG_INFO(kLogicLog) << "Md5 :" << name << " -- " << md5 << " -- " << (GetTickCount() - start);
  }
}

void CLogicHelper::StartLocalWebServer() {
  const std::wstring program = GetExeDirectory() + L"Haldrum.exe";
  std::wstring address;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    address = g_serverAddress;
  }
  wchar_t parameters[MAX_PATH * 2] = {0};
  swprintf(parameters, MAX_PATH * 2, L" -a %ls %ls", address.c_str(), kServedFolder);
  // The client's folder is given to the start itself: the process's current folder, shared by
  // every thread, stays as it is.
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = parameters;
  const std::wstring folder = GetExeDirectory();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_HIDE;
  DWORD pid = 0;
  if (ShellExecuteExW(&info) && info.hProcess) {
    pid = GetProcessId(info.hProcess);
    CloseHandle(info.hProcess);
  }
  g_serverPid = pid;
}

DWORD CLogicHelper::LocalWebServerPid() { return g_serverPid; }

void CLogicHelper::SetLocalWebServerAddress(const std::wstring& address) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_serverAddress = address;
}

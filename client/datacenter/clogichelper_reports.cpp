// CLogicHelper: the crash and problem report archives and the crash-report upload.
#include <windows.h>
#include <win32/codepage.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <memory>
#include <thread>

#include <json/json.h>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/systemhelper.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/zipwriter.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kLogicLog[] = L"log\\Logic.log";
std::atomic<int> g_dumpDeleteWaitMs{300};
// Problem-report limit: the tick at which the last report passed it. Only the Proto thread sends
// reports; atomics keep tests that reset it from other threads well defined. The flag tells
// "no report yet" apart from a last tick of 0, which alone would drop every report while the
// machine has run for less than the interval.
std::atomic<uint32_t> g_reportIntervalMs{120000};
std::atomic<uint32_t> g_lastReportTick{0};
std::atomic<bool> g_reportSentBefore{false};

std::string ReadWholeFile(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

bool ParseJsonText(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

std::wstring LocalDate(const wchar_t* format) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t text[32];
  if (std::wstring(format) == L"%Y%m%d") {
    swprintf(text, 32, L"%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  } else {
    swprintf(text, 32, L"%04d_%02d_%02d", now.wYear, now.wMonth, now.wDay);
  }
  return text;
}

std::wstring FileTimeDate(const FILETIME& ft) {
  SYSTEMTIME utc, local;
  FileTimeToSystemTime(&ft, &utc);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  wchar_t text[32];
  swprintf(text, 32, L"%04d_%02d_%02d", local.wYear, local.wMonth, local.wDay);
  return text;
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && Lower(text.substr(text.size() - tail.size())) == Lower(tail);
}

// Names of the files (not folders) matching pattern, in listing order.
std::vector<std::wstring> ListFiles(const std::wstring& pattern, std::vector<WIN32_FIND_DATAW>* data = nullptr) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd = {};
  HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    names.push_back(fd.cFileName);
    if (data) data->push_back(fd);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return names;
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::wstring::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

std::wstring NewArchivePath() { return GetExeDirectory() + std::to_wstring(GetTickCount()) + L".zip"; }

void AddIfPresent(CZipWriter& zip, const std::wstring& entry, const std::wstring& source) {
  if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) return;  // a missing source is left out
  zip.AddFile(entry, source);
}

}  // namespace

void SetCrashDumpDeleteWaitMs(int ms) { g_dumpDeleteWaitMs = ms; }

void SetProblemReportIntervalMs(uint32_t ms) { g_reportIntervalMs = ms; }

void ResetProblemReportLimit() {
  g_lastReportTick = 0;
  g_reportSentBefore = false;
}

std::wstring FindTodaysCrashDump() {
  const std::wstring today = LocalDate(L"%Y_%m_%d");
  std::vector<WIN32_FIND_DATAW> data;
  ListFiles(GetExeDirectory() + L"*.dmp", &data);
  std::wstring found;
  for (const auto& fd : data) {
    const uint64_t size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    std::wstring name = fd.cFileName;
    if (FileTimeDate(fd.ftCreationTime) == today && size > 10 && Lower(name).find(Lower(today)) != std::wstring::npos) {
      found = name;
    }
  }
  return found;
}

std::wstring CopyLastLogToText() {
  const std::wstring folder = GetExeDirectory() + L"log\\";
  std::wstring last;
  for (const std::wstring& name : ListFiles(folder + L"*.*")) {
    if (EndsWithNoCase(name, L".log")) last = name;
  }
  if (last.empty()) return {};
  const std::wstring copy = ReplaceAll(last, L".log", L".txt");
  CopyFileW((folder + last).c_str(), (folder + copy).c_str(), FALSE);
  return copy;
}

void DeleteCrashDumpFiles() {
  const std::wstring folder = GetExeDirectory();
  for (const std::wstring& name : ListFiles(folder + L"*.*")) {
    // Only the crash handler's own dumps: names that begin with "crashdump_".
    if (name.size() >= 10 && Lower(name.substr(0, 10)) == L"crashdump_") DeleteFileW((folder + name).c_str());
  }
}

std::wstring CLogicHelper::PackCrashLogs() {
  const std::wstring folder = GetExeDirectory();
  const std::wstring date = LocalDate(L"%Y%m%d");
  const std::wstring dump = FindTodaysCrashDump();
  const std::wstring path = NewArchivePath();
  CZipWriter zip;
  if (!zip.Create(path)) return {};
  for (const wchar_t* name : {L"engin_logic.log", L"engin_vpn.log", L"Logic.log", L"umain.log", L"update.log"}) {
    AddIfPresent(zip, name, folder + L"log\\" + name);
  }
  const std::wstring dated = L"Kestrun" + date;
  CopyFileW((folder + L"log\\" + dated + L".log").c_str(), (folder + L"log\\" + dated + L".text").c_str(), FALSE);
  AddIfPresent(zip, dated + L".text", folder + L"log\\" + dated + L".text");
  if (!dump.empty()) AddIfPresent(zip, dump, folder + dump);
  // The dumps go only once the archive holding today's one was written whole.
  if (!zip.Close()) return path;
  for (const std::wstring& name : ListFiles(folder + L"*.dmp")) {
    DeleteFileW((folder + name).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(g_dumpDeleteWaitMs.load()));
  }
  return path;
}

std::wstring CLogicHelper::PackProblemLogs() {
  const std::wstring folder = GetExeDirectory();
  const std::wstring path = NewArchivePath();
  CZipWriter zip;
  if (!zip.Create(path)) return {};
  for (const wchar_t* name : {L"engin_logic.log", L"engin_vpn.log", L"Logic.log", L"main.log", L"UI.log",
                              L"datacenter\\startacc.dat", L"datacenter\\groupline.dat"}) {
    AddIfPresent(zip, name, folder + name);
  }
  const std::wstring copy = CopyLastLogToText();
  if (!copy.empty()) AddIfPresent(zip, L"log\\" + copy, folder + L"log\\" + copy);
  const std::wstring dump = FindTodaysCrashDump();
  if (!dump.empty()) AddIfPresent(zip, dump, folder + dump);
  zip.Close();
  return path;
}

void CLogicHelper::UploadLogReq(std::wstring path) {
  KLOG_INFO(kLogicLog) << "CLogicHelper::UploadLogReq >> ";
  CDataCenter* dc = CDataCenter::GetInstance();
  const std::string token = dc->m_userMgr.m_token;
  if (token.empty()) {
    KLOG_INFO(kLogicLog) << "CLogicHelper::UploadLogReq token empty! ";
    return;
  }
  const std::string url = win32::WideToAnsi(ChooseUserApiBase() + L"tools/user/crash/report");
  std::string version;
  {
    std::lock_guard<std::mutex> lock(dc->m_clientConfig.Lock());
    version = win32::WideToAnsi(dc->m_clientConfig.m_strClientVersion);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    FormFields fields = {{"client_version", version}, {"account_token", token}};
    std::string reply;
    int rc = HttpUploadFile(url, fields, path, &reply);
    KLOG_INFO(kLogicLog) << "CLogicHelper::UploadLogReq : " << win32::Utf8ToWide(reply) << " -- " << rc;
    if (rc == 0) break;
  }
  KLOG_INFO(kLogicLog) << "CLogicHelper::UploadLogReq << ";
}

void CLogicHelper::UploadImage(const std::vector<std::wstring>& paths, std::wstring& out) {
  const std::string url = win32::WideToAnsi(ChooseUserApiBase() + L"/tools/upload");
  bool appended = false;
  for (const std::wstring& path : paths) {
    // An unreadable or empty picture is still sent (empty content), as the service expects one
    // request per attached picture.
    std::string encoded;
    CProtoHelper::Base64Encode(ReadWholeFile(path), encoded);
    FormFields fields = {{"filename", "data:image/png;base64," + encoded}, {"folder_name", "Error_Image"}};
    std::string reply;
    if (HttpPostForm(url, fields, &reply) != 0) continue;
    Json::Value root;
    // A reply that is not JSON, or has no stored path, adds nothing: an empty entry would leave
    // a stray "," in the report's picture list.
    if (!ParseJsonText(reply, &root) || !root.isObject()) continue;
    if (JsonToInt(root["code"]) != 0) continue;
    const Json::Value& data = root["data"];
    const std::string stored = data.isObject() && data["file_path"].isString()
                                   ? TrimString(data["file_path"].asString()) : std::string();
    if (stored.empty()) continue;
    if (appended) out += L",";
    out += win32::Utf8ToWide(stored);
    appended = true;
  }
}

bool CLogicHelper::UploadProblemReport(std::wstring archive, int32_t gameId, std::string lineIp, std::string netType,
                                       std::string problem, std::string content, std::string userQq,
                                       std::string imgUrl, std::string clientVersion) {
  bool accepted = false;
  const uint32_t now = GetTickCount();
  const bool due = !g_reportSentBefore.load() ||
                   static_cast<uint32_t>(now - g_lastReportTick.load()) > g_reportIntervalMs.load();
  if (due) {
    g_lastReportTick = now;
    g_reportSentBefore = true;
    CDataCenter* dc = CDataCenter::GetInstance();
    const std::string base = win32::WideToAnsi(ChooseUserApiBase() + L"tools/user/error_report");
    std::string token;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
      token = dc->m_userMgr.m_token;
    }
    std::string url = base;
    std::string logged = base;
    if (!token.empty()) {
      // The token is encoded so that it cannot add query fields, and never written to a log.
      url += "?account_token=" + UrlEncode(token);
      logged += "?account_token=***(" + std::to_string(token.size()) + ")";
    }
    KLOG_INFO(kLogicLog) << "CLogicHelper::UploadLogReq " << win32::AnsiToWide(logged);
    std::string& systemVersion = dc->m_userSession.m_systemVersion;
    if (systemVersion.empty()) GetSystemVersion(systemVersion);
    FormFields fields = {{"game_id", std::to_string(gameId)}, {"line_ip", lineIp},
                         {"content", content},                {"net_type", netType},
                         {"problem", problem},                {"user_qq", userQq},
                         {"img_url", imgUrl},                 {"client_version", clientVersion},
                         {"system_version", systemVersion}};
    std::string reply;
    if (HttpUploadFile(url, fields, archive, &reply) == 0) {
      Json::CharReaderBuilder builder;
      Json::Value root;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      accepted = reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) && root.isObject() &&
                 JsonToInt(root["code"]) == 0 && root.isMember("code");
    }
  }
  DeleteFileW(archive.c_str());
  DeleteCrashDumpFiles();
  return accepted;
}

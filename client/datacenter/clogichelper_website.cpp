// CLogicHelper: the local web-page archive beside the client, the start of the local page
// server that serves it, the address it reports back and the check that it is ours.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/createprocess.h>
#include <win32/process.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <vector>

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

// The page server's report of the address it listens on, and the path where it answers the
// check value this client gave it.
const wchar_t kAddressFile[] = L"pageserver.txt";
const char kCheckPath[] = ".haldrum/check";

std::mutex g_lock;
std::wstring g_serverAddress = L"127.0.0.1:10355";
std::atomic<DWORD> g_serverPid{0};
std::atomic<int> g_checkTimeoutMs{1000};
// Under g_lock: this run's check value, the base read back from the server's report, and the
// base whose server answered the value.
std::string g_checkValue;
std::string g_pageBase;
std::string g_verifiedBase;

// 32 hexadecimal digits of fresh randomness.
std::string FreshCheckValue() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// This process's environment with the given "NAME=value" entries in place of any of the same
// names, as a wide environment block.
std::vector<wchar_t> ServerEnvironment(const std::vector<std::wstring>& entries) {
  std::vector<wchar_t> block;
  auto named = [&](const std::wstring& entry) {
    for (const std::wstring& mine : entries) {
      if (entry.compare(0, mine.find(L'=') + 1, mine, 0, mine.find(L'=') + 1) == 0) return true;
    }
    return false;
  };
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* p = own; *p; p += wcslen(p) + 1) {
      if (!named(p)) block.insert(block.end(), p, p + wcslen(p) + 1);
    }
    FreeEnvironmentStringsW(own);
  }
  for (const std::wstring& entry : entries) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  block.push_back(L'\0');
  return block;
}

// "http://127.0.0.1:<port>/" for a reported "127.0.0.1:<port>" (or "localhost:<port>"); "" for
// anything else: only a loopback address is ever asked for pages.
std::string LoopbackBase(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::string();
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if ((host != "127.0.0.1" && host != "localhost") || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::string();
  }
  const int number = std::stoi(port);
  if (number <= 0 || number > 65535) return std::string();
  return "http://127.0.0.1:" + std::to_string(number) + "/";
}

size_t AppendCapped(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (out->size() + n > 256) return 0;  // a check value is short
  out->append(data, n);
  return n;
}

// The body of a plain GET on loopback when it answers 200 within timeoutMs; "" otherwise.
std::string FetchText(const std::string& url, int timeoutMs) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCapped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) body.clear();
  return body;
}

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
  const std::string check = FreshCheckValue();
  const std::wstring report = CDBHelper::GetDataFolder() + kAddressFile;
  std::wstring address;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    address = g_serverAddress;
    g_checkValue = check;
    g_pageBase.clear();
    g_verifiedBase.clear();
  }
  // A report of an earlier run must not pass for this one's.
  DeleteFileW(report.c_str());
  wchar_t parameters[MAX_PATH * 2] = {0};
  swprintf(parameters, MAX_PATH * 2, L" -a %ls %ls", address.c_str(), kServedFolder);
  std::wstring line = L"\"" + program + L"\"" + parameters;
  // The check value and the report file reach the server in its environment, which only this
  // user can read, never on its command line, which every user can.
  std::vector<wchar_t> environment = ServerEnvironment({L"HALDRUM_CHECK_VALUE=" + Utf8ToWide(check),
                                                        L"HALDRUM_ADDRESS_FILE=" + report});
  // The client's folder is given to the start itself: the process's current folder, shared by
  // every thread, stays as it is.
  const std::wstring folder = GetExeDirectory();
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  DWORD pid = 0;
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), folder.c_str(), &startup, &info)) {
    pid = info.dwProcessId;
    if (info.hProcess) CloseHandle(info.hProcess);
    if (info.hThread) CloseHandle(info.hThread);
  } else {
    KLOG_ERROR(kLogicLog) << "StartLocalWebServer  Haldrum.exe not started, error " << GetLastError();
  }
  g_serverPid = pid;
}

DWORD CLogicHelper::LocalWebServerPid() { return g_serverPid; }

void CLogicHelper::SetLocalWebServerAddress(const std::wstring& address) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_serverAddress = address;
}

std::string CLogicHelper::LocalPageBase() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_pageBase.empty()) return g_pageBase;
  }
  std::string text;
  if (!CDBHelper::ReadDataFile(text, kAddressFile)) return std::string();
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  const std::string base = LoopbackBase(TrimString(text));
  if (base.empty()) return std::string();
  std::lock_guard<std::mutex> lock(g_lock);
  g_pageBase = base;
  return base;
}

bool CLogicHelper::IsOwnLocalPageServer() {
  const std::string base = LocalPageBase();
  if (base.empty()) return false;
  std::string check;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (base == g_verifiedBase) return true;
    check = g_checkValue;
  }
  if (check.empty()) return false;
  const std::string answer = FetchText(base + kCheckPath, g_checkTimeoutMs.load());
  const bool own = answer.size() == check.size() && CRYPTO_memcmp(answer.data(), check.data(), check.size()) == 0;
  if (!own) {
    KLOG_ERROR(kLogicLog) << "IsOwnLocalPageServer  the server at " << base << " is not the one this client started";
    return false;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_verifiedBase = base;  // our server holds its port while it runs: asked once per start
  return true;
}

void CLogicHelper::SetLocalPageCheckTimeout(int ms) { g_checkTimeoutMs = ms; }

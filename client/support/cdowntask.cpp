#include "support/cdowntask.h"

#include <json/json.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/datafile_writer.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kMainLog[] = L"log\\umain.log";
std::atomic<int> g_probeTimeoutSeconds{60};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of "Name: value" when the header line carries that name (any case), else "".
bool HeaderNamed(const std::string& line, const char* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || Lower(line.substr(0, colon)) != name) return false;
  std::string v = line.substr(colon + 1);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t\r\n") + 1);
  *value = v;
  return true;
}

// Applies the client's TLS and connection settings to a transfer handle: verified peer and
// host name, the CA file and connect-to list of the transfer settings, https only.
curl_slist* ApplyTransferSettings(CURL* curl, const TransferSettings& s) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.caFile.c_str());
  curl_slist* connectTo = nullptr;
  for (const std::string& entry : s.connectTo) connectTo = curl_slist_append(connectTo, entry.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  return connectTo;
}

long ScaledMs(int seconds) { return static_cast<long>(seconds) * GetTransferSettings().msPerSecond; }

struct ProbeResult {
  int64_t length = 0;
  std::string etag;
  std::string lastModified;
};

size_t OnProbeHeader(char* line, size_t size, size_t count, void* user) {
  auto* r = static_cast<ProbeResult*>(user);
  std::string text(line, size * count);
  if (text.rfind("HTTP/", 0) == 0) *r = ProbeResult{};  // each response of a redirect chain starts afresh
  OnContentLengthHeader(line, size, count, &r->length);
  std::string value;
  if (HeaderNamed(text, "etag", &value)) r->etag = value;
  if (HeaderNamed(text, "last-modified", &value)) r->lastModified = value;
  return size * count;
}

bool IsDeviceName(const std::string& name) {
  std::string stem = Lower(name.substr(0, name.find('.')));
  static const char* const kDevices[] = {"con", "prn", "aux", "nul"};
  for (const char* d : kDevices) {
    if (stem == d) return true;
  }
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' && stem[3] <= '9') {
    return true;
  }
  return false;
}

// A state file larger than this is not one (a record is a few hundred bytes).
constexpr size_t kMaxStateFile = 64 << 10;

// The state file's bytes; false when there is none. A file too large to be a state file reads
// as an empty one (a bad record).
bool ReadStateText(const std::string& linuxPath, std::string* text) {
  std::ifstream in(linuxPath, std::ios::binary);
  if (!in.is_open()) return false;
  text->assign(kMaxStateFile + 1, '\0');
  in.read(&(*text)[0], static_cast<std::streamsize>(text->size()));
  text->resize(static_cast<size_t>(in.gcount()));
  if (text->size() > kMaxStateFile) text->clear();
  return true;
}

// A decimal text of a 64-bit count: digits only, no overflow.
bool DecimalCount(const Json::Value& value, uint64_t* out) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = n;
  return true;
}

}  // namespace

bool ReadStateRecord(const std::string& text, StateRecord* out) {
  Json::Value state;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &state, &errors) || !state.isObject()) {
    return false;
  }
  auto integer = [&](const char* name, int* value) {
    const Json::Value& v = state[name];
    if (!v.isInt()) return false;
    *value = v.asInt();
    return true;
  };
  const Json::Value& name = state["GameName"];
  const Json::Value& status = state["status"];
  const Json::Value& validator = state["validator"];
  const Json::Value& path = state["path"];
  if (!name.isString() || !status.isUInt() || !(validator.isNull() || validator.isString()) ||
      !(path.isNull() || path.isString())) {
    return false;
  }
  if (!integer("game_id", &out->gameId) || !integer("area_id", &out->areaId) ||
      !integer("explain_id", &out->explainId) || !integer("region_code", &out->regionCode) ||
      !integer("game_version_id", &out->gameVersionId)) {
    return false;
  }
  if (!DecimalCount(state["file_size"], &out->total) || !DecimalCount(state["down_size"], &out->down) ||
      !DecimalCount(state["current_index"], &out->index) || out->total == 0) {
    return false;
  }
  out->gameName = name.asString();
  out->status = status.asUInt();
  out->validator = validator.isString() ? validator.asString() : std::string();
  return true;
}

std::string StoredPathText(const std::string& ansiPath) { return win32::WideToUtf8(win32::AnsiToWide(ansiPath)); }

std::string PathOfStoredText(const std::string& text) {
  return IsUtf8Text(text) ? win32::WideToAnsi(win32::Utf8ToWide(text)) : text;
}

void SetAsideBadRecord(const std::wstring& path, const char* reader) {
  const std::wstring aside = path + L".bad";
  const bool moved = MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
  KLOG_ERROR(kMainLog) << reader << "  bad record in " << path << (moved ? L", moved aside as " : L", left as ")
                       << (moved ? aside : path);
}

size_t OnContentLengthHeader(char* line, size_t size, size_t count, void* user) {
  std::string text(line, size * count);
  std::string value;
  if (HeaderNamed(text, "content-length", &value)) {
    *static_cast<int64_t*>(user) = std::strtoll(value.c_str(), nullptr, 10);
  }
  return size * count;
}

std::string DownloadFileName(const std::string& url) {
  size_t slash = url.rfind('/', url.find('?'));
  if (slash == std::string::npos) return {};
  std::string name = url.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  if (name.empty() || name == "." || name == "..") return {};
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':' || c == '/' || c == '*' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      return {};
    }
  }
  if (name.back() == '.' || name.back() == ' ' || IsDeviceName(name)) return {};
  return name;
}

// ---------------------------------------------------------------------------------------------
// CDownTask

CDownTask::CDownTask(int gameId, std::wstring gameName) : m_gameId(gameId), m_gameName(std::move(gameName)) {}

CDownTask::~CDownTask() {
  if (!m_deleteFiles.load()) return;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(win32::MapPathA(m_path), ec);
  std::filesystem::remove(win32::MapPathA(m_path + ".td"), ec);
}

void CDownTask::SetProbeTimeout(int seconds) { g_probeTimeoutSeconds = seconds; }

bool CDownTask::Start(const std::string& folder, int explainId, int regionCode, int gameId, int areaId,
                      int gameVersionId, const std::wstring& gameName, std::wstring& path, int& code) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_explainId = explainId;
    m_regionCode = regionCode;
    m_gameId = gameId;
    m_areaId = areaId;
    m_gameVersionId = gameVersionId;
    m_gameName = gameName;
  }
  std::string url;
  int result = Fresh_Url(url);
  if (result != 0) {
    code = result;
    return false;
  }
  // The server names the file; only a plain file name is taken, so the data file and its
  // state file stay inside the folder (Init deletes what is there, the destructor removes it).
  std::string name = DownloadFileName(url);
  if (name.empty()) {
    KLOG_ERROR(kMainLog) << "CDownTask::Start  unusable file name in the download address";
    code = kNoFile;
    return false;
  }
  std::string joined = folder;
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += "\\";
  joined += name;
  std::replace(joined.begin(), joined.end(), '\\', '/');
  path = win32::AnsiToWide(joined);
  bool ok = Init(joined, url);
  if (!ok && m_startError != 0) code = m_startError;
  return ok;
}

bool CDownTask::Init(const std::string& path, const std::string& url) {
  if (path.empty()) return false;
  std::unique_lock<std::mutex> lock(m_lock);
  m_startError = 0;
  m_sampleTime = SteadyNowNs();
  m_path = path;
  const std::string linuxPath = win32::MapPathA(path);
  std::error_code ec;
  std::filesystem::remove(linuxPath + ".td", ec);
  std::filesystem::remove(linuxPath, ec);
  lock.unlock();  // the address request and the probe run without the lock
  std::string fresh;
  Fresh_Url(fresh);
  lock.lock();
  m_url = url.empty() ? fresh : url;
  std::string address = m_url;
  bool result = false;
  if (m_totalSize == 0) {
    lock.unlock();
    ProbeResult probe;
    CURL* curl = curl_easy_init();
    curl_slist* connectTo = ApplyTransferSettings(curl, GetTransferSettings());
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &probe);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnProbeHeader);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ScaledMs(g_probeTimeoutSeconds));
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(connectTo);
    lock.lock();
    if (rc == CURLE_OK && status == 200 && probe.length > 0) {
      m_totalSize = static_cast<uint64_t>(probe.length);
      m_validator = !probe.etag.empty() ? probe.etag : probe.lastModified;
    }
  }
  if (m_totalSize != 0) {
    const std::wstring widePath = win32::AnsiToWide(path);
    std::wstring folder = widePath.substr(0, widePath.find_last_of(L"\\/") + 1);
    ULARGE_INTEGER freeBytes = {};
    const bool exists = std::filesystem::exists(linuxPath, ec);
    if (!exists) {
      SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
      // The server's size is not trusted to fill the disk: the file is made only with room.
      if (!GetDiskFreeSpaceExW(folder.c_str(), &freeBytes, nullptr, nullptr) || freeBytes.QuadPart < m_totalSize) {
        KLOG_ERROR(kMainLog) << "CDownTask::Init  not enough disk space for " << m_totalSize << " bytes";
        m_startError = kNoRoom;
        return false;
      }
      HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        KLOG_ERROR(kMainLog) << "CDownTask::Init  cannot create the data file, error " << GetLastError();
        m_startError = kNoFile;
        return false;
      }
      LONG high = static_cast<LONG>(m_totalSize >> 32);
      SetFilePointer(file, static_cast<LONG>(m_totalSize & 0xffffffffu), &high, FILE_BEGIN);
      BOOL extended = SetEndOfFile(file);
      CloseHandle(file);
      if (!extended) {
        m_startError = kNoFile;
        return false;
      }
    }
    m_downSize = 0;
    m_currentIndex = 0;
    result = !m_url.empty();
    lock.unlock();
    if (m_status.load() == 0) SetStatus(1, "");
    return result;
  }
  KLOG_ERROR(kMainLog) << "CDownTask::Init  filesize is 0   url=" << m_url;
  return false;
}

std::wstring CDownTask::GetName() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_gameName;
}

bool CDownTask::RestoreState(const std::string& path, const std::string& url) {
  if (path.empty()) return false;
  const std::string linuxPath = win32::MapPathA(path);
  std::string text;
  if (!ReadStateText(linuxPath + ".td", &text)) return false;
  StateRecord record;
  if (!ReadStateRecord(text, &record)) {
    SetAsideBadRecord(win32::AnsiToWide(path + ".td"), "CDownTask::RestoreState");
    return false;
  }
  std::error_code ec;
  // Only a data file of the saved size is resumed; anything else is not this download.
  if (std::filesystem::file_size(linuxPath, ec) != record.total || ec) return false;
  const uint64_t down = record.down > record.total ? 0 : record.down;
  std::lock_guard<std::mutex> lock(m_lock);
  m_gameId = record.gameId;
  m_areaId = record.areaId;
  m_explainId = record.explainId;
  m_regionCode = record.regionCode;
  m_gameVersionId = record.gameVersionId;
  // An older client wrote the name in the ANSI code page (936).
  m_gameName = IsUtf8Text(record.gameName) ? win32::Utf8ToWide(record.gameName) : win32::AnsiToWide(record.gameName);
  m_path = path;
  m_url = url;
  m_totalSize = record.total;
  m_downSize = down;
  m_validator = record.validator;
  m_currentIndex = static_cast<int64_t>(record.index);
  m_status = record.status == 4 && down == record.total ? 4u : 1u;
  return true;
}

int CDownTask::Fresh_Url(std::string& url) {
  unsigned int status = m_status.load();
  if (status != 0 && status != 5 && status != 6) return -1;
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string token = dc->m_userMgr.m_token;
  int explainId, regionCode, gameId, areaId, versionId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    explainId = m_explainId;
    regionCode = m_regionCode;
    gameId = m_gameId;
    areaId = m_areaId;
    versionId = m_gameVersionId;
  }
  STGameDownUrl record;
  CLogicHelper::GetGameDownUrl(token, explainId, regionCode, gameId, areaId, record);
  // The token is a secret: its length only.
  KLOG_INFO(kMainLog) << "CDownTask::Fresh_Url   token(" << token.size() << ")   " << explainId << "    " << regionCode
                      << "    " << gameId << "    " << areaId << "    " << versionId;
  url = record.download_url;
  return record.code;
}

void CDownTask::Pause() {
  m_stop.exchange(true);
  if (CDownTaskMgr* owner = m_owner.load()) {
    std::lock_guard<std::mutex> lock(owner->m_mutex);
    owner->m_cond.notify_all();
  }
}

void CDownTask::Resume() {
  m_stop.exchange(false);
  if (CDownTaskMgr* owner = m_owner.load()) {
    std::lock_guard<std::mutex> lock(owner->m_mutex);
    owner->m_cond.notify_all();
  }
}

void CDownTask::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callback.swap(callback);
}

void CDownTask::GetProgress(uint64_t& total, uint64_t& downloaded) {
  std::lock_guard<std::mutex> lock(m_lock);
  total = m_totalSize;
  downloaded = m_downSize;
}

std::string CDownTask::GetPath() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_path;
}

std::string CDownTask::GetUrl() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_url;
}

int CDownTask::GetGameId() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_gameId;
}

void CDownTask::GetSpeedSample(uint64_t& size, int64_t& timeNs) {
  std::lock_guard<std::mutex> lock(m_lock);
  size = m_sampleSize;
  timeNs = m_sampleTime;
}

void CDownTask::SetSpeedSample(uint64_t size, int64_t timeNs) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sampleSize = size;
  m_sampleTime = timeNs;
}

unsigned int CDownTask::SetStatus(unsigned int status, const char* format, ...) {
  unsigned int previous = m_status.exchange(status);
  Callback callback;
  uint64_t total;
  int gameId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    callback = m_callback;
    total = m_totalSize;
    gameId = m_gameId;
  }
  if (!callback) return previous;
  char message[512] = {0};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  callback(status, message, total, gameId);
  return previous;
}

bool CDownTask::SaveState() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return true;
  Json::Value state;
  state["GameName"] = win32::WideToUtf8(m_gameName);
  state["area_id"] = m_areaId;
  state["current_index"] = std::to_string(m_currentIndex.load());
  state["down_size"] = std::to_string(m_downSize);
  state["explain_id"] = m_explainId;
  state["file_size"] = std::to_string(m_totalSize);
  state["game_id"] = m_gameId;
  state["game_version_id"] = m_gameVersionId;
  state["path"] = StoredPathText(m_path);
  state["region_code"] = m_regionCode;
  state["status"] = m_status.load();
  state["validator"] = m_validator;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return WriteFileReplacing(win32::AnsiToWide(m_path + ".td"), Json::writeString(writer, state) + "\n\n");
}

#include "support/httptransfer.h"

#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <json/json.h>
#include <windows.h>
#include <win32/crtfile.h>
#include <win32/paths.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/logger.h"
#include "base/string_util.h"

const char* const kPublicDnsServers = "114.114.114.114,223.5.5.5,119.29.29.29,180.76.76.76";

namespace {

std::mutex g_settingsLock;
TransferSettings g_settings;
std::once_flag g_curlOnce;

const char* const kUserAgentLine =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US) AppleWebKit/534.3 (KHTML, like Gecko) "
    "Chrome/6.0.472.63 Safari/534.3";

size_t CurlWriteToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CurlWriteToFile(char* data, size_t size, size_t count, void* user) {
  return fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

// A handle with what every wrapper shares: the settings' CA, connect-to list and verification.
struct Transfer {
  explicit Transfer(const char* wrapper, const std::string& url, bool dnsList, bool allowHttp) {
    InitTransfers();
    settings = GetTransferSettings();
    if (settings.observer) settings.observer(wrapper, url, dnsList);
    curl = curl_easy_init();
    if (curl == nullptr) return;
    const char* schemes = allowHttp ? "http,https" : "https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);  // the verbose trace would print tokens
    for (const std::string& entry : settings.connectTo) connectTo = curl_slist_append(connectTo, entry.c_str());
    if (connectTo != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    if (dnsList) curl_easy_setopt(curl, CURLOPT_DNS_SERVERS, kPublicDnsServers);  // refused without c-ares
  }
  ~Transfer() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(connectTo);
  }
  long Ms(long seconds) const { return seconds * settings.msPerSecond; }
  CURL* curl = nullptr;
  curl_slist* connectTo = nullptr;
  TransferSettings settings;
};

int PostJson(const std::string& url, std::string* reply, const std::string& body, const char* firstLine,
             int useDnsList, const char* wrapper) {
  Transfer t(wrapper, url, useDnsList != 0, false);
  if (t.curl == nullptr) return CURLE_FAILED_INIT;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, firstLine);
  headers = curl_slist_append(headers, "Charset: UTF-8");
  headers = curl_slist_append(headers, "Connection: keep-alive");
  headers = curl_slist_append(headers, "Content-Type:application/json;charset=UTF-8");
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  int result = curl_easy_perform(t.curl);
  curl_slist_free_all(headers);
  return result;
}

int PostForm(const char* wrapper, const std::string& url, const FormFields& fields, const std::wstring* file,
             std::string* reply, bool dnsList) {
  Transfer t(wrapper, url, dnsList, false);
  if (t.curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_mime* mime = curl_mime_init(t.curl);
  for (const auto& field : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, field.first.c_str());
    curl_mime_data(part, field.second.data(), field.second.size());
  }
  if (file != nullptr) {
    std::string linuxPath = win32::MapPath(*file);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, linuxPath.c_str());
    std::wstring name = *file;
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name = name.substr(slash + 1);
    curl_mime_filename(part, WideToUtf8(name).c_str());
    curl_mime_type(part, "application/octet-stream");
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "filename");
    std::string utf8Name = WideToUtf8(name);
    curl_mime_data(part, utf8Name.data(), utf8Name.size());
  }
  curl_mimepart* submit = curl_mime_addpart(mime);
  curl_mime_name(submit, "submit");
  curl_mime_data(submit, "OK", CURL_ZERO_TERMINATED);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  int result = curl_easy_perform(t.curl);
  curl_mime_free(mime);
  return result;
}

}  // namespace

void SetTransferSettings(TransferSettings settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settings = std::move(settings);
}

TransferSettings GetTransferSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_settings;
}

void LoadTransferSettingsFromEnvironment() {
  TransferSettings settings = GetTransferSettings();
  if (const char* ca = getenv("KESTRUN_CA_FILE")) settings.caFile = ca;
  if (const char* list = getenv("KESTRUN_CONNECT_TO")) {
    settings.connectTo.clear();
    std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      if (comma > start) settings.connectTo.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (const char* scale = getenv("KESTRUN_TIME_SCALE")) {
    long value = atol(scale);
    if (value > 0) settings.msPerSecond = value;
  }
  SetTransferSettings(std::move(settings));
}

void InitTransfers() {
  std::call_once(g_curlOnce, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

int HttpGet(const std::string& url, std::string* reply, int timeoutSeconds) {
  Transfer t("HttpGet", url, true, false);
  if (t.curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(timeoutSeconds));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(timeoutSeconds));
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Every caller stores what it fetched (build numbers, lists, documents): a server's error
  // page must not replace them, so a status of 400 or above is a failed transfer.
  curl_easy_setopt(t.curl, CURLOPT_FAILONERROR, 1L);
  return curl_easy_perform(t.curl);
}

int HttpPostJson(const std::string& url, std::string* reply, const std::string& body, int useDnsList) {
  return PostJson(url, reply, body, kUserAgentLine, useDnsList, "HttpPostJson");
}

int HttpPostJsonWithHeader(const std::string& url, std::string* reply, const std::string& body,
                           const std::string& header, int useDnsList) {
  return PostJson(url, reply, body, header.c_str(), useDnsList, "HttpPostJsonWithHeader");
}

int HttpUploadFile(const std::string& url, const FormFields& fields, const std::wstring& path, std::string* reply) {
  return PostForm("HttpUploadFile", url, fields, &path, reply, false);
}

int HttpPostForm(const std::string& url, const FormFields& fields, std::string* reply) {
  return PostForm("HttpPostForm", url, fields, nullptr, reply, true);
}

bool DownLoadFile(const std::string& url, const std::wstring& path) {
  KLOG_INFO(L"log\\Logic.log") << L"DownLoadFile:" << Utf8ToWide(url) << L" -- " << path;
  if (url.empty()) return false;
  // The transfer goes to a temporary file beside the target, which replaces it only when
  // the download is whole: a failed download keeps a good old file and reports the failure.
  std::wstring temporary = path + L".download";
  FILE* file = _wfopen(temporary.c_str(), L"wb+");
  if (file == nullptr) return false;
  Transfer t("DownLoadFile", url, false, true);
  int result = CURLE_FAILED_INIT;
  long status = 0;
  if (t.curl != nullptr) {
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToFile);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
    // Aborted when fewer than 1 byte per second arrive for 30 s (libcurl counts whole seconds).
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, t.Ms(30) / 1000));
    result = curl_easy_perform(t.curl);
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  }
  bool closed = fclose(file) == 0;
  if (result != CURLE_OK) {
    KLOG_INFO(L"log\\Logic.log") << L"DownLoadFile Result:" << result;
    fprintf(stderr, "curl told us %d\n", result);
  }
  if (result != CURLE_OK || status >= 400 || !closed) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool IsLoadableImageFile(const std::wstring& path) {
  std::string linuxPath = win32::MapPath(path);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(linuxPath.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (pixbuf == nullptr) return false;
  g_object_unref(pixbuf);
  return true;
}

int JsonToInt(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return value.isInt() ? value.asInt() : 0;
    case Json::uintValue:
      return value.asUInt64() <= static_cast<uint64_t>(INT_MAX) ? static_cast<int>(value.asUInt64()) : 0;
    case Json::realValue: {
      double d = std::trunc(value.asDouble());
      return d >= INT_MIN && d <= INT_MAX ? static_cast<int>(d) : 0;
    }
    case Json::stringValue:
      return DecimalPrefixToInt(value.asString());
    default:
      return 0;
  }
}

std::string JsonToString(const Json::Value& value) {
  if (!value.isString()) return std::string();
  return TrimString(value.asString());
}

int ClassifyIsp(const std::string& isp) {
  std::string name = ToLowerString(TrimString(isp));
  if (name.find("telecom") != std::string::npos) return 0;
  if (name.find("mobile") != std::string::npos) return 2;
  if (name.find("unicom") != std::string::npos) return 1;
  return 0;
}

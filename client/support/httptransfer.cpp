#include "support/httptransfer.h"

#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <json/json.h>
#include <windows.h>
#include <win32/crtfile.h>
#include <win32/paths.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/logger.h"
#include "base/string_util.h"
#include "nbase/message_loop.h"

const char* const kPublicDnsServers = "114.114.114.114,223.5.5.5,119.29.29.29,180.76.76.76";

namespace {

std::mutex g_settingsLock;
TransferSettings g_settings;
std::once_flag g_curlOnce;

const char* const kUserAgentLine =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US) AppleWebKit/534.3 (KHTML, like Gecko) "
    "Chrome/6.0.472.63 Safari/534.3";

const wchar_t kLogicLog[] = L"log\\Logic.log";

// The path of an address, for log lines: no scheme, host or query (a query may carry a token).
std::string RouteOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  if (start == std::string::npos) return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A transfer on the UI thread while its loop runs keeps the window from drawing and from
// answering input for as long as the network takes. Debug builds stop at the first one.
void CheckNotOnRunningUiLoop(const char* wrapper, const std::string& url) {
#ifndef NDEBUG
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (loop != nullptr && loop->type() == nbase::MessageLoop::kUIMessageLoop && loop->running()) {
    fprintf(stderr, "%s of %s on the UI thread while its loop runs\n", wrapper, RouteOf(url).c_str());
    fflush(stderr);
    abort();
  }
#else
  (void)wrapper;
  (void)url;
#endif
}

// Where CurlWriteToString collects an answer, and how much of one it takes.
struct ReplySink {
  std::string* reply;
  size_t cap;
  bool over = false;
};

size_t CurlWriteToString(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t n = size * count;
  if (n > sink->cap - std::min(sink->cap, sink->reply->size())) {
    sink->over = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->reply->append(data, n);
  return n;
}

// Refuses the whole answer when it passed the cap: nothing of it may be parsed.
int FinishReply(int result, const ReplySink& sink, const char* wrapper, const std::string& url) {
  if (!sink.over) return result;
  sink.reply->clear();
  KLOG_ERROR(kLogicLog) << wrapper << ": the answer of " << Utf8ToWide(RouteOf(url)) << " is over " << (uint64_t)sink.cap
                        << " bytes; refused";
  return CURLE_WRITE_ERROR;
}

// Where CurlWriteToFile writes a download, with the stall rule's state (libcurl's progress
// callback) and the size cap.
struct FileSink {
  FILE* file;
  int64_t cap;
  int64_t written = 0;
  bool over = false;
  std::chrono::steady_clock::duration stallPeriod{};
  int64_t stallBytes = 0;
  std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
  int64_t windowBytes = 0;  // bytes received when the window started
  bool stalled = false;
};

size_t CurlWriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  int64_t n = static_cast<int64_t>(size * count);
  if (n > sink->cap - sink->written) {
    sink->over = true;
    return 0;
  }
  size_t put = fwrite(data, size, count, sink->file) * size;
  sink->written += static_cast<int64_t>(put);
  return put;
}

// Fewer than stallBytes within one stall period ends the download; each period that brought
// enough starts the next one.
int CurlDownloadProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<FileSink*>(user);
  auto clock = std::chrono::steady_clock::now();
  if (clock - sink->windowStart < sink->stallPeriod) return 0;
  if (static_cast<int64_t>(now) - sink->windowBytes < sink->stallBytes) {
    sink->stalled = true;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  sink->windowStart = clock;
  sink->windowBytes = static_cast<int64_t>(now);
  return 0;
}

// A handle with what every wrapper shares: the settings' CA, connect-to list and verification.
struct Transfer {
  explicit Transfer(const char* wrapper, const std::string& url, bool dnsList, bool allowHttp) {
    CheckNotOnRunningUiLoop(wrapper, url);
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
  ReplySink sink{reply, t.settings.replyMaxBytes};
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(t.settings.requestLimitSeconds));
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  int result = curl_easy_perform(t.curl);
  curl_slist_free_all(headers);
  return FinishReply(result, sink, wrapper, url);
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
  ReplySink sink{reply, t.settings.replyMaxBytes};
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(t.settings.requestLimitSeconds));
  curl_easy_setopt(t.curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  int result = curl_easy_perform(t.curl);
  curl_mime_free(mime);
  return FinishReply(result, sink, wrapper, url);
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
  ReplySink sink{reply, t.settings.replyMaxBytes};
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(timeoutSeconds));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, t.Ms(timeoutSeconds));
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Every caller stores what it fetched (build numbers, lists, documents): a server's error
  // page must not replace them, so a status of 400 or above is a failed transfer.
  curl_easy_setopt(t.curl, CURLOPT_FAILONERROR, 1L);
  return FinishReply(curl_easy_perform(t.curl), sink, "HttpGet", url);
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

bool DownLoadFile(const std::string& url, const std::wstring& path, int64_t maxBytes) {
  KLOG_INFO(kLogicLog) << L"DownLoadFile:" << Utf8ToWide(url) << L" -- " << path;
  if (url.empty()) return false;
  CheckNotOnRunningUiLoop("DownLoadFile", url);
  // The transfer goes to a temporary file beside the target, which replaces it only when
  // the download is whole: a failed download keeps a good old file and reports the failure.
  std::wstring temporary = path + L".download";
  FILE* file = _wfopen(temporary.c_str(), L"wb+");
  if (file == nullptr) return false;
  Transfer t("DownLoadFile", url, false, true);
  int result = CURLE_FAILED_INIT;
  long status = 0;
  FileSink sink{file, std::max<int64_t>(0, maxBytes)};
  sink.stallPeriod = std::chrono::milliseconds(t.Ms(t.settings.downloadStallSeconds));
  sink.stallBytes = t.settings.downloadStallBytes;
  if (t.curl != nullptr) {
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, CurlWriteToFile);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, t.Ms(30));
    // No overall limit on a file; it ends when it stops coming (progress checked about once a
    // second by libcurl, and after each block).
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, CurlDownloadProgress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &sink);
    result = curl_easy_perform(t.curl);
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  }
  bool closed = fclose(file) == 0;
  if (sink.over) {
    KLOG_ERROR(kLogicLog) << L"DownLoadFile: " << Utf8ToWide(RouteOf(url)) << L" is over " << (int64_t)sink.cap
                          << L" bytes; refused";
  } else if (sink.stalled) {
    KLOG_ERROR(kLogicLog) << L"DownLoadFile: " << Utf8ToWide(RouteOf(url)) << L" stalled: fewer than "
                          << sink.stallBytes << L" bytes in " << t.settings.downloadStallSeconds << L" s";
  }
  if (result != CURLE_OK) {
    KLOG_INFO(kLogicLog) << L"DownLoadFile Result:" << result;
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

namespace {
// The pixbuf type is registered at program start, before any thread runs: its first use on a
// worker (a downloaded picture checked here) while the UI thread starts GTK can deadlock inside
// GLib's type system (one thread holds the type lock and waits for the pixbuf type's one-time
// set-up, the other runs that set-up and waits for the type lock).
const bool kPixbufTypeRegistered = (g_type_ensure(GDK_TYPE_PIXBUF), true);
}  // namespace

bool IsLoadableImageFile(const std::wstring& path) {
  (void)kPixbufTypeRegistered;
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

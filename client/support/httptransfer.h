// The client's HTTP and HTTPS transfers: six blocking wrappers around libcurl's easy interface
// (one handle per call, freed before return) and the small helpers that read every reply.
//
// Every wrapper verifies the TLS peer and its host name against the CA setting (the system
// trust store when it is empty); HttpGet and the POSTs speak https only, DownLoadFile http and
// https, and redirects are held to the same schemes. Time-outs are given in the service's
// seconds and scaled by the transfer settings' time scale (ms per second, 1000 by default), so
// that tests run the same code with short periods.
//
// Bounds: every request has an overall limit (HttpGet its caller's time-out, the POSTs and forms
// the settings' request limit); an API answer in memory never grows past the reply cap (a longer
// one fails with CURLE_WRITE_ERROR, an empty reply and an ERROR line naming the route); a file
// download is aborted when fewer than the stall bytes arrive within the stall period, and when it
// passes its caller's cap.
//
// Threads: every function may run on any thread at once; the settings are copied under a lock
// at the start of each transfer. Never on the UI thread while its loop runs: the window would
// stop drawing for the whole transfer. Debug builds (the test build) abort there with a line
// naming the wrapper and the route.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TransferSettings {
  std::string caFile;                  // PEM file of trusted CAs; empty: system trust store
  std::vector<std::string> connectTo;  // CURLOPT_CONNECT_TO entries; empty in production
  long msPerSecond = 1000;             // time scale of every time-out
  long requestLimitSeconds = 30;       // whole transfer of the POSTs and forms
  size_t replyMaxBytes = 8u << 20;     // API answers collected in memory
  long downloadStallSeconds = 30;      // DownLoadFile: aborted when fewer than ...
  long downloadStallBytes = 1024;      // ... these bytes arrived within the stall period
  int64_t updateDocumentMaxBytes = int64_t(64) << 20;  // the version check's update document
  int64_t pictureMaxBytes = int64_t(64) << 20;         // game pictures and the account's avatar
  // Called before each transfer with the wrapper's name, the URL and the DNS-list flag.
  std::function<void(const char* wrapper, const std::string& url, bool dnsList)> observer;
};

void SetTransferSettings(TransferSettings settings);
TransferSettings GetTransferSettings();
// Reads KESTRUN_CA_FILE, KESTRUN_CONNECT_TO (entries separated by ",") and KESTRUN_TIME_SCALE
// into the settings; called once by the program at start.
void LoadTransferSettingsFromEnvironment();
// libcurl's global set-up, once per process (every wrapper calls it).
void InitTransfers();

// The public DNS server list handed to libcurl on the DNS-list tries.
extern const char* const kPublicDnsServers;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// GET into reply; libcurl's result code (0 success; a status of 400 or above fails with
// CURLE_HTTP_RETURNED_ERROR and leaves reply as it was). Bounds connection and transfer.
int HttpGet(const std::string& url, std::string* reply, int timeoutSeconds);
// POST of a JSON body with the four fixed header lines; 30 s for the whole transfer.
int HttpPostJson(const std::string& url, std::string* reply, const std::string& body, int useDnsList);
// The same with header in place of the user-agent line.
int HttpPostJsonWithHeader(const std::string& url, std::string* reply, const std::string& body,
                           const std::string& header, int useDnsList);
// Multipart form: the fields in order, "file" (the file at a Windows path), "filename", "submit".
int HttpUploadFile(const std::string& url, const FormFields& fields, const std::wstring& path, std::string* reply);
// Multipart form: the fields in order and "submit".
int HttpPostForm(const std::string& url, const FormFields& fields, std::string* reply);
// Downloads url into path (a Windows path) through a temporary file that replaces path only
// after a complete transfer with a status below 400 and at most maxBytes of body; false
// otherwise (also after a stall, see Bounds), path untouched.
bool DownLoadFile(const std::string& url, const std::wstring& path, int64_t maxBytes);
// True when the file decodes fully as an image (gdk-pixbuf, the kit's decoder).
bool IsLoadableImageFile(const std::wstring& path);

int JsonToInt(const Json::Value& value);
std::string JsonToString(const Json::Value& value);
// 0 telecom (and unknown), 1 unicom, 2 mobile.
int ClassifyIsp(const std::string& isp);

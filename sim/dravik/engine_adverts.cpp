#include "engine_adverts.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "script.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

// The folder of this library (the program folder, where the engine keeps its files).
fs::path OwnFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&AdvertsScripted), &info) == 0 || info.dli_fname == nullptr) return fs::path();
  return fs::absolute(info.dli_fname).parent_path();
}

size_t ToFile(char* data, size_t size, size_t count, void* file) {
  return fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// Downloads `url` to `file`; false (and no file) on any failure.
bool Download(const std::string& url, const fs::path& file) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  FILE* out = fopen(file.c_str(), "wb");
  if (out == nullptr) {
    curl_easy_cleanup(curl);
    return false;
  }
  curl_slist* connect_to = nullptr;
  if (const char* to = getenv("KESTRUN_CONNECT_TO")) {
    std::string all = to, piece;
    for (char ch : all + ",") {
      if (ch != ',') {
        piece += ch;
        continue;
      }
      if (!piece.empty()) connect_to = curl_slist_append(connect_to, piece.c_str());
      piece.clear();
    }
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = getenv("KESTRUN_CA_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  fclose(out);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  std::error_code ec;
  if (!ok) fs::remove(file, ec);
  return ok;
}

// A Windows path of the machine for a file of this machine ("Z:" is its root).
std::wstring MachinePath(const fs::path& file) {
  std::wstring w = Wide(file.string());
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  return L"Z:" + w;
}

}  // namespace

bool AdvertsScripted() { return Script::Area("adverts").isObject(); }

int AdvertsDelayMs() {
  Json::Value a = Script::Area("adverts");
  return a["delay_ms"].isInt() ? a["delay_ms"].asInt() : 100;
}

std::map<int, EngineAdvertBlock> FetchScriptedAdverts() {
  std::map<int, EngineAdvertBlock> blocks;
  Json::Value slots = Script::Area("adverts")["slots"];
  if (!slots.isObject()) return blocks;
  fs::path folder = OwnFolder() / "adimg";
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const std::string& key : slots.getMemberNames()) {
    int slot = atoi(key.c_str());
    if (slot < 0 || slot > 3 || !slots[key].isArray()) continue;
    EngineAdvertBlock& block = blocks[slot];
    for (const Json::Value& a : slots[key]) {
      AdvertInfo advert;
      advert.id = a["id"].isInt() ? a["id"].asInt() : 0;
      advert.slotName = a["slot"].isString() ? a["slot"].asString() : "";
      advert.link = a["link"].isString() ? a["link"].asString() : "";
      advert.s56 = a["picture"].isString() ? a["picture"].asString() : "";
      std::string name = advert.s56.substr(advert.s56.rfind('/') + 1);
      if (!name.empty() && name.find("..") == std::string::npos && Download(advert.s56, folder / name))
        advert.picturePath = MachinePath(folder / name);
      block.adverts.push_back(advert);
    }
  }
  return blocks;
}

}  // namespace dravik

// The start-up requests: location and its daily cache, the build-number document, the game
// list with its pictures, the layout document, and the start-up batch that runs them.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "base/ini_document.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/sealedtext.h"
#include "datacenter/servicehosts.h"
#include "datacenter/threadpost.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kLog[] = L"log\\Logic.log";
const wchar_t kDefaultSmallPic[] = L"mainframe_icon\\deafult_game_samll.png";
const wchar_t kDefaultBkPic[] = L"mainframe_icon\\deafult_game.png";
const wchar_t kDefaultAreaPic[] = L"mainframe_icon\\china.png";

std::atomic<uint32_t> g_buildNumCalls{0};
std::atomic<int64_t> g_layoutRefreshDelayMs{5000};

UserSession& Session() { return CDataCenter::GetInstance()->m_userSession; }

void Post(int32_t id, int32_t lParam = 0) {
  EvnData evn;
  evn.id = id;
  evn.LParam = lParam;
  CDataCenter::GetInstance()->PostEvent(evn);
}

// A data-folder file read whole, without the zeros the text-mode read leaves at its end.
bool ReadData(const std::wstring& name, std::string& text) {
  if (!CDBHelper::ReadDataFile(text, name)) return false;
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  return !text.empty();
}

// The advert list the engine pulled holds addresses relative to the document's bases: the
// link gets base_remote_url in front, the picture address base_pic_url. At start-up the list
// is normally still empty.
void PrefixAdvertAddresses(const BuildNumberInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
  for (AdvertInfo& advert : Session().m_adverts[0].adverts) {
    advert.link = info.base_remote_url + advert.link;
    advert.s56 = info.base_pic_url + advert.s56;
  }
}

// Accepts a location record: stored in the session, the host choice may use region 1.
bool AcceptGeoIP(const std::string& text) {
  STGeoIP record;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    record = Session().m_geoIP;
  }
  if (!CProtoHelper::ParseGeoIP(text, record)) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    Session().m_geoIP = record;
  }
  CDataCenter::GetInstance()->m_apiHostSelection.SetRegionIndex(1);
  return true;
}

// The day's location reply as the data folder keeps it: the address it names sealed.
std::string KeptGeoIP(const std::string& reply) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) || !root.isObject()) return reply;
  if (!root.isMember("data") || !SealJsonMembers(root["data"], {"ip_address"})) return reply;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

bool getGeoIPDefalut() {
  std::wstring name = CLogicHelper::FindLatestGeoIPFile();
  std::string text;
  if (!name.empty() && ReadData(name, text) && AcceptGeoIP(text)) return true;
  KLOG_INFO(kLog) << "getGeoIPDefalut  faild set default!";
  std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
  Session().m_geoIP.region_code = 1;
  Session().m_geoIP.province_name = L"HB";
  return false;
}

int64_t UnixOfFileTime(const FILETIME& ft) {
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ull) - 11644473600ll;
}

std::string ReadConfigUrl(const char* key) {
  std::string path = WideToGbk(GetExeDirectory() + L"config.ini");
  char buffer[1024] = {0};
  GetPrivateProfileStringA("url", key, "", buffer, sizeof buffer, path.c_str());
  return buffer;
}

// A server-given picture name that must not become a file: empty, "." or "..", a path, a drive,
// a control or reserved character, or a device name.
bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  std::string stem = ToLowerString(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* kDevices[] = {"con", "prn", "aux", "nul"};
  for (const char* d : kDevices) {
    if (stem == d) return false;
  }
  if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

std::wstring PicFolder(bool regionFolder) {
  return CDBHelper::GetDataFolder() + (regionFolder ? L"game_pic\\chn\\" : L"game_pic\\for\\");
}

std::wstring PicPath(bool regionFolder, const std::string& url, const char* prefix) {
  std::string name = GetFileNameOfPath(url);
  if (!IsSafeFileName(name)) return std::wstring();
  std::wstring folder = PicFolder(regionFolder);
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder + Utf8ToWide(prefix + name);
}

GameInfo* FindGameLocked(int32_t gameId) {
  for (GameInfo& game : Session().m_gameList1) {
    if (game.id == gameId) return &game;
  }
  return nullptr;
}

enum class PicKind { kSmall, kBackground, kArea };

// The task body of the three picture kinds: the local file when it loads, else a download,
// else the default picture; the path is written under the session's lock.
void FetchPicture(PicKind kind, int32_t gameId, int32_t areaId, bool regionFolder) {
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    GameInfo* game = FindGameLocked(gameId);
    if (game == nullptr) return;
    if (kind == PicKind::kSmall) url = game->small_image;
    if (kind == PicKind::kBackground) url = game->background_image;
    if (kind == PicKind::kArea) {
      for (const GameAreaInfo& area : game->areas) {
        if (area.area_id == areaId) url = area.area_image;
      }
    }
  }
  std::wstring file = kind == PicKind::kBackground ? CLogicHelper::GetGameBkPicPath(regionFolder, url)
                                                   : CLogicHelper::GetGamePicPath(regionFolder, url);
  std::wstring path;
  if (!file.empty() && IsLoadableImageFile(file)) {
    path = file;
  } else if (!file.empty() && DownLoadFile(url, file, GetTransferSettings().pictureMaxBytes) && IsLoadableImageFile(file)) {
    path = file;
  } else {
    path = kind == PicKind::kSmall ? kDefaultSmallPic : kind == PicKind::kBackground ? kDefaultBkPic : kDefaultAreaPic;
  }
  std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
  GameInfo* game = FindGameLocked(gameId);
  if (game == nullptr) return;
  if (kind == PicKind::kSmall) game->small_image_path = path;
  if (kind == PicKind::kBackground) game->background_image_path = path;
  if (kind == PicKind::kArea) {
    for (GameAreaInfo& area : game->areas) {
      if (area.area_id == areaId) area.area_image_path = path;
    }
  }
}

bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
  return ToLowerString(haystack).find(ToLowerString(needle)) != std::string::npos;
}

}  // namespace

// --- Location ---

int CLogicHelper::LoadGeoIP() {
  std::wstring name = L"geoip" + Utf8ToWide(FormatDate(time(nullptr))) + L".json";
  std::string text;
  if (ReadData(name, text) && AcceptGeoIP(text)) return 0;
  return GetGeoIP();
}

int CLogicHelper::GetGeoIP() {
  KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP  --->";
  int result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string url = GetGeoIPUrl();
    KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP URL:" << url;
    std::string reply;
    if (HttpGet(url, &reply, 20) != 0 || reply.empty()) {
      KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP  net error.";
      continue;
    }
    if (!AcceptGeoIP(reply)) {
      KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP  parse error.:" << attempt;
      continue;
    }
    int32_t region;
    {
      std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
      region = Session().m_geoIP.region_code;
    }
    KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP Region_code:" << region;
    CDBHelper::WriteFile(KeptGeoIP(reply), L"geoip" + Utf8ToWide(FormatDate(time(nullptr))) + L".json");
    result = 0;
    break;
  }
  if (result != 0) getGeoIPDefalut();
  KLOG_INFO(kLog) << "CLogicHelper::GetGeoIP  <---";
  return result;
}

std::wstring CLogicHelper::FindLatestGeoIPFile() {
  std::map<std::string, std::wstring> byDate;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((CDBHelper::GetDataFolder() + L"geoip*.json").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::wstring();
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    byDate[FormatDate(UnixOfFileTime(data.ftCreationTime))] = data.cFileName;  // the one listed last wins
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return byDate.empty() ? std::wstring() : byDate.rbegin()->second;
}

std::string CLogicHelper::GetGeoIPUrl() {
  const std::string url = std::string("https://") + servicehosts::kGeoIpHost + "/geoip2/index.php";
  const std::string table[3] = {url, url, url};
  return table[DrawRandom() % 3];
}

// --- Build-number document ---

std::string CLogicHelper::GetBuildNumUrl() {
  ClientConfig& config = CDataCenter::GetInstance()->m_clientConfig;
  std::lock_guard<std::mutex> lock(config.Lock());
  if (config.m_strGameLibAddr.empty()) config.m_strGameLibAddr = ReadConfigUrl("gamelib");
  if (!config.m_strGameLibAddr.empty()) return config.m_strGameLibAddr;
  bool even = g_buildNumCalls.fetch_add(1) % 2 == 0;
  if (config.m_strGameLibMirrorAddr.empty()) config.m_strGameLibMirrorAddr = ReadConfigUrl(even ? "game_lib1" : "game_lib2");
  if (!config.m_strGameLibMirrorAddr.empty()) return config.m_strGameLibMirrorAddr;
  return std::string("https://") + servicehosts::kUpdateHost + "/pc/pc_kestrun2020_buildnum.xml";
}

int CLogicHelper::GetGameLibrary() {
  KLOG_INFO(kLog) << "CLogicHelper::GetGameLibrary  --->";
  int result = -1;
  for (int attempt = 0; attempt < 3 && result != 0; ++attempt) {
    std::string reply;
    if (HttpGet(GetBuildNumUrl(), &reply, 60) != 0 || reply.empty()) continue;
    BuildNumberInfo info;
    {
      std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
      info = Session().m_buildNumber;
    }
    // A document that is not XML is a failed attempt: nothing stored, nothing written.
    if (!CProtoHelper::ParseBuildNum(reply, info, DrawRandom())) continue;
    {
      std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
      Session().m_buildNumber = info;
    }
    CDataCenter::GetInstance()->m_clientConfig.WriteKey(GetExeDirectory() + L"user.ini", L"base", L"imagebase",
                                                        Utf8ToWide(info.base_pic_url));
    CDBHelper::WriteFile(reply, L"gamelibrary.xml");
    PrefixAdvertAddresses(info);
    result = 0;
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetGameLibrary  <---";
  return result;
}

// --- Start-up batch ---

void CLogicHelper::RunStartupBatch(CDataCenter* dc) {
  std::string news;
  if (ReadData(L"broadcast.txt", news)) {
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      dc->m_userSession.m_broadcastList = news;
    }
    Post(EVN_NEWS_LIST);
  }
  CreateGameLibFolders();
  Post(8);
  GetGameList();
  LoadLayout();
  LoadRecentGames();
  LoadGameSvrModes();
  GetToolSetting(dc);
  CDBHelper::LoadGameLists();
  GetConflictProcessList();
  GetBroadcastList();
  dc->m_bGameRefreshGate.exchange(1);
  Post(EVN_INIT);
}

void CLogicHelper::CreateGameLibFolders() {
  std::wstring root = Session().GetDataRoot();
  for (const wchar_t* folder : {L"gamelib\\", L"gamelib\\gamepic\\", L"gamelib\\gamepic\\chn\\", L"gamelib\\gamepic\\for\\"}) {
    std::wstring path = root + folder;
    if (!PathFileExistsW(path.c_str())) CreateDirectoryW(path.c_str(), nullptr);
  }
}


// --- Game list ---

int CLogicHelper::GetGameList() {
  KLOG_INFO(kLog) << "CLogicHelper::GetGameList  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  const std::wstring stored =
      dc->m_clientConfig.ReadKey(dc->m_clientConfig.m_strConfigFile, L"version", L"version1", L"0").substr(0, 63);
  std::wstring version;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    version = Session().m_buildNumber.gamelib_version;
  }
  KLOG_INFO(kLog) << L"version cmp: " << stored << L"--" << version;
  if (version != stored) {
    KLOG_INFO(kLog) << "fetch web data";
    // The keys move on only when the fetched document gave games: after a failed fetch the
    // next start must not trust an older cache as current.
    if (getGameListChina() == 0) {
      dc->m_clientConfig.SetVersion(version, true);
      dc->m_clientConfig.SetVersion(version, false);
    }
  } else {
    KLOG_INFO(kLog) << "prase local data";
    OutputDebugStringW(L"CLogicHelper::GetGameList  parse local file gamelist_chn_proto.json");
    std::string text;
    bool parsed = false;
    if (CDBHelper::ReadGameContent(text, L"gamelist_chn_proto.json")) {
      OutputDebugStringW(L"CLogicHelper::GetGameList  has get local file content");
      parsed = ParseGameList(text, true, true);
    }
    if (!parsed) getGameListChina();
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetGameList  <---";
  return -1;
}

int CLogicHelper::getGameListChina() {
  KLOG_INFO(kLog) << "CLogicHelper::getGameListChina  --->";
  std::string base;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    base = Session().m_buildNumber.base_game_lib_url;
  }
  int result = -1;
  if (!base.empty()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string reply;
      if (HttpGet(base + "/pc_kestrun2020_game_list_zh_CN.xml", &reply, 40) != 0 || reply.empty()) continue;
      CDBHelper::WriteFile(reply, L"gamelist_chn_proto.json");
      result = ParseGameList(reply, false, true) ? 0 : -1;
      break;
    }
  }
  KLOG_INFO(kLog) << "CLogicHelper::getGameListChina  <---";
  return result;
}

bool CLogicHelper::ParseGameList(const std::string& text, bool fromCache, bool regionFolder) {
  CDataCenter* dc = CDataCenter::GetInstance();
  int32_t region;
  BuildNumberInfo labels;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    region = Session().m_geoIP.region_code;
    labels = Session().m_buildNumber;
  }
  std::string baseUrl;
  std::vector<GameInfo> games;
  CProtoHelper::ParseGameListXml(text, region, baseUrl, games);
  if (games.empty()) return false;
  OutputDebugStringW((L"  CLogicHelper::ParseGameList count " + std::to_wstring(games.size())).c_str());
  struct Task {
    PicKind kind;
    int32_t gameId;
    int32_t areaId;
  };
  std::vector<Task> tasks;
  for (GameInfo& game : games) {
    for (const auto& label : labels.host_acc_game_labels) {
      if (!label.second.empty() && ContainsNoCase(WideToUtf8(game.game_label), label.second)) {
        game.reserved5 = 1;  // host label flag
        break;
      }
    }
    for (const auto& label : labels.acc_game_labels) {
      if (game.title == label.first || game.title == label.first + L"平台") {
        game.reserved6 = 1;  // platform label flag
        break;
      }
    }
    if (game.small_image.empty()) {
      game.small_image_path.clear();
    } else {
      std::wstring local = fromCache ? GetGamePicPath(regionFolder, game.small_image) : std::wstring();
      if (!local.empty() && IsLoadableImageFile(local)) {
        game.small_image_path = local;
      } else {
        game.small_image_path = kDefaultSmallPic;
        tasks.push_back({PicKind::kSmall, game.id, 0});
      }
    }
    if (game.background_image.empty()) {
      game.background_image_path.clear();
    } else {
      std::wstring local = fromCache ? GetGameBkPicPath(regionFolder, game.background_image) : std::wstring();
      if (!local.empty() && IsLoadableImageFile(local)) {
        game.background_image_path = local;
      } else {
        game.background_image_path = kDefaultBkPic;
        tasks.push_back({PicKind::kBackground, game.id, 0});
      }
    }
    for (GameAreaInfo& area : game.areas) {
      area.area_image_path = kDefaultAreaPic;
      if (!area.area_image.empty()) tasks.push_back({PicKind::kArea, game.id, area.area_id});
    }
    tasks.push_back({PicKind(-1), game.id, 0});  // the game's update event
  }
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    Session().m_gameLibBaseUrl = baseUrl;
    Session().m_gameList1.insert(Session().m_gameList1.end(), games.begin(), games.end());
  }
  // The list is complete before the first task is posted; tasks find their record by id.
  for (const Task& task : tasks) {
    if (task.kind == PicKind(-1)) {
      dc::Post(THREAD_LOG, [dc, id = task.gameId] {
        if (dc->m_bGameRefreshGate.load() != 0) {
          EvnData evn;
          evn.id = EVN_GAMEINFO_UPDATED;
          evn.LParam = id;
          dc->PostEvent(evn);
        }
      });
    } else {
      dc::Post(THREAD_LOG, [task, regionFolder] { FetchPicture(task.kind, task.gameId, task.areaId, regionFolder); });
    }
  }
  return true;
}

// --- Pictures ---

void CLogicHelper::FetchGameSmallPic(int32_t gameId, bool regionFolder) {
  FetchPicture(PicKind::kSmall, gameId, 0, regionFolder);
}
void CLogicHelper::FetchGameBkPic(int32_t gameId, bool regionFolder) {
  FetchPicture(PicKind::kBackground, gameId, 0, regionFolder);
}
void CLogicHelper::FetchAreaPic(int32_t gameId, int32_t areaId, bool regionFolder) {
  FetchPicture(PicKind::kArea, gameId, areaId, regionFolder);
}

std::wstring CLogicHelper::GetGamePicPath(bool regionFolder, const std::string& url) {
  return PicPath(regionFolder, url, "");
}

std::wstring CLogicHelper::GetGameBkPicPath(bool regionFolder, const std::string& url) {
  return PicPath(regionFolder, url, "bk_");
}

std::string GetFileNameOfPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  std::string name = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= name.size()) {
    size_t semi = name.find(';', start);
    if (semi == std::string::npos) semi = name.size();
    if (semi > start) pieces.push_back(name.substr(start, semi - start));
    start = semi + 1;
  }
  return (pieces.size() > 1 ? pieces[0] : name) + ext;
}

std::wstring GetFileNameOfPathW(const std::wstring& path) { return GbkToWide(GetFileNameOfPath(WideToGbk(path))); }

// --- Layout ---

void CLogicHelper::SetLayoutRefreshDelayMs(int64_t ms) { g_layoutRefreshDelayMs = ms; }

int CLogicHelper::LoadLayout() {
  std::wstring file = CDBHelper::GetDataFolder() + L"layout.ini";
  if (PathFileExistsW(file.c_str())) {
    ParseLayout();
    bool any;
    {
      std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
      any = !Session().m_provinces.empty();
    }
    if (any) {
      dc::PostDelayed(THREAD_PROTO, [] { CLogicHelper::getLayout(); }, g_layoutRefreshDelayMs.load());
      return 0;
    }
  }
  getLayout();
  ParseLayout();
  return 0;
}

void CLogicHelper::getLayout() {
  KLOG_INFO(kLog) << "CLogicHelper::getLayout  --->";
  std::string base, name;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    base = Session().m_buildNumber.base_game_lib_url;
    if (!Session().m_buildNumber.layouts.empty()) name = Session().m_buildNumber.layouts[0];
  }
  bool haveLayouts = !base.empty();
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    haveLayouts = haveLayouts && !Session().m_buildNumber.layouts.empty();
  }
  if (haveLayouts) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string reply;
      if (HttpGet(base + "/" + name, &reply, 20) != 0 || reply.empty()) continue;
      CDBHelper::WriteFile(reply, L"layout.ini");
      break;
    }
  }
  KLOG_INFO(kLog) << "CLogicHelper::getLayout  <---";
}

void CLogicHelper::ParseLayout() {
  std::wstring file = CDBHelper::GetDataFolder() + L"layout.ini";
  if (!PathFileExistsW(file.c_str())) file = GetExeDirectory() + L"datacenter\\layout1.xml";
  std::string text = ReadFileToString(file);
  if (text.empty()) return;
  IniDocument ini;
  if (!ini.Parse(text)) return;
  static const wchar_t* kAreas[8] = {L"area_hn", L"area_hb", L"area_hd", L"area_hz",
                                     L"area_xb", L"area_db", L"area_xn", L"area_zxs"};
  std::wstring filters[8];
  std::string province;
  {
    std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
    province = ToLowerString(Session().m_geoIP.province_code);
  }
  for (const IniSection& section : ini.sections) {
    for (int i = 0; i < 8; ++i) {
      if (section.name != kAreas[i]) continue;
      for (const auto& entry : section.entries) {
        if (entry.first == L"filter") filters[i] = entry.second;
      }
    }
    if (section.name != L"lang_cn") continue;
    for (const auto& entry : section.entries) {
      const std::wstring& key = entry.first;
      std::wstring lowerKey = ToLowerWString(key);
      if (lowerKey.find(L"all") != std::wstring::npos || lowerKey.find(L"vpn") != std::wstring::npos ||
          lowerKey.find(L"1024") != std::wstring::npos) {
        continue;
      }
      ProvinceInfo info;
      info.key = key;
      info.name = entry.second;
      for (int i = 0; i < 8; ++i) {
        if (ToLowerWString(filters[i]).find(lowerKey) != std::wstring::npos) {
          info.area = i + 1;
          break;
        }
      }
      info.municipality = ToLowerWString(filters[7]).find(lowerKey) != std::wstring::npos ? 1 : 0;
      std::lock_guard<std::recursive_mutex> lock(Session().m_lock);
      if (ToLowerString(WideToUtf8(key)) == province) {
        if (Session().m_geoIP.province_name.empty()) Session().m_geoIP.province_name = info.name;
        Session().m_provinces.insert(Session().m_provinces.begin(), info);
      } else {
        Session().m_provinces.push_back(info);
      }
    }
  }
}

void CLogicHelper::ResetForTest() {
  g_buildNumCalls = 0;
  g_layoutRefreshDelayMs = 5000;
}

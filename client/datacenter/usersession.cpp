#include "datacenter/usersession.h"

#include <windows.h>
#include <win32/file.h>
#include <win32/shell.h>

#include <algorithm>
#include <set>

#include "base/string_util.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"

namespace {

// The per-user fallback folder below LocalAppData.
const wchar_t kUserDataFolder[] = L"KestrunData\\";
// The program's data folder (the engine's data, the web pages the local page server serves).
const wchar_t kProgramDataFolder[] = L"C:\\ProgramData\\Kestrun_Person\\";
// Bound-games files above this size are treated as damaged.
const int64_t kMaxBindGamesFile = 1048576;

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
  return ToLowerWString(text).find(ToLowerWString(part)) != std::wstring::npos;
}

// A text field of the bound-games file: the field separator and line breaks would split the
// line, so they become blanks.
std::string FieldText(const std::wstring& text) {
  std::string utf8 = WideToUtf8(text);
  for (char& c : utf8) {
    if (c == '\x01' || c == '\r' || c == '\n') c = ' ';
  }
  return utf8;
}

}  // namespace

std::wstring UserSession::ProbeDataRoot(const std::wstring& programFolder) {
  std::wstring root;
  std::wstring probe = programFolder + L"readme.wb";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    root = programFolder;
    DeleteFileW(probe.c_str());
  } else {
    wchar_t local[MAX_PATH] = {0};
    SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local);
    root = local;
    if (!root.empty() && root.back() != L'\\') root += L'\\';
    root += kUserDataFolder;
  }
  // The account and everything else kept there is the user's alone, as the per-user folders
  // are on Windows: the root, its folders and the program's data folder are made private,
  // and what is made below them later is private too (0600 files, 0700 folders).
  win32::MakeFolderPrivate(root);
  for (const wchar_t* sub : {L"datacenter\\", L"gamepic\\", L"zonepic\\", L"listpic\\"}) {
    win32::MakeFolderPrivate(root + sub);
  }
  win32::MakeFolderPrivate(kProgramDataFolder);
  return root;
}

std::wstring UserSession::GetDataRoot() {
  std::lock_guard<std::mutex> lock(m_rootLock);
  if (m_dataRoot.empty()) m_dataRoot = ProbeDataRoot(GetExeDirectory());
  return m_dataRoot;
}

bool UserSession::FindGame(int32_t gameId, GameInfo& out) {
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const GameInfo& game : m_gameList1) {
      if (game.id == gameId) {
        out = game;
        found = true;
        break;
      }
    }
    for (const GameInfo& game : m_gameList2) {
      if (game.id == gameId) {
        out = game;
        found = true;
        break;
      }
    }
    if (m_geoIP.region_code != -1) return found;
  }
  std::wstring lineType = IntToWString(CDataCenter::GetInstance()->m_userMgr.in_line_type);
  std::vector<GameAreaInfo> kept;
  for (const GameAreaInfo& area : out.areas) {
    if (ContainsNoCase(area.include_region_codes, lineType)) kept.push_back(area);
  }
  out.areas = std::move(kept);
  return found;
}

void UserSession::SearchGames(std::vector<GameInfo>& out, std::wstring text) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (const std::vector<GameInfo>* list : {&m_gameList1, &m_gameList2}) {
    for (const GameInfo& game : *list) {
      if (ContainsNoCase(game.title, text) || ContainsNoCase(game.alias, text)) out.push_back(game);
    }
  }
}

GameLineGroup* UserSession::FindGroupLine(int32_t gameId, int32_t serverId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (GameLineGroup& group : m_groupLines) {
    if (group.gameId == gameId && group.serverId == serverId) return &group;
  }
  return nullptr;
}

bool UserSession::FindLineRecord(int32_t gameId, LineRecord& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  int32_t serverId = 0;
  auto it = m_gameToServer.find(gameId);
  if (it != m_gameToServer.end() && it->second > 0) serverId = it->second;
  for (const LineRecord& record : m_lineRecords) {
    if (record.gameId == gameId && record.serverId == serverId) {
      out = record;
      return true;
    }
  }
  return false;
}

void UserSession::SetLineRecord(int32_t gameId, int32_t serverId, int32_t nodeId, std::wstring text,
                                std::wstring nodeName, int32_t flag) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_bindGamesOwner == 0) m_bindGamesOwner = CDataCenter::GetInstance()->m_userMgr.m_number;
  if (serverId == 0) {
    auto it = m_gameToServer.find(gameId);
    if (it != m_gameToServer.end()) serverId = it->second;
  }
  for (LineRecord& record : m_lineRecords) {
    if (record.gameId != gameId || record.serverId != serverId) continue;
    if (nodeId > 0) record.nodeId = nodeId;
    if (!text.empty()) record.text2 = text;
    if (!nodeName.empty()) record.nodeName = nodeName;
    if (flag != 0) record.flag = flag;
    return;
  }
  LineRecord record;
  record.gameId = gameId;
  record.serverId = serverId;
  record.createdServerId = serverId;
  record.nodeId = nodeId;
  record.flag = flag;
  record.nodeName = nodeName;
  record.text2 = text;
  record.lineValueA = -1;
  record.lineValueB = 0;
  record.last = -1;
  m_lineRecords.push_back(std::move(record));
}

void UserSession::SetFreeGames(std::string text) {
  // A single id is written without a separator: it is the list of that one game.
  std::vector<std::string> pieces;
  SplitStringOrWhole(std::move(text), ',', pieces);
  if (pieces.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_freeGameIds.clear();
    for (const std::string& piece : pieces) m_freeGameIds.push_back(DecimalPrefixToInt(piece));
  }
  MarkFreeGames();
}

void UserSession::MarkFreeGames() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_freeGameIds.empty()) return;
    std::set<int32_t> ids(m_freeGameIds.begin(), m_freeGameIds.end());
    for (std::vector<GameInfo>* list : {&m_gameList1, &m_gameList2}) {
      for (GameInfo& game : *list) {
        if (ids.count(game.id)) game.is_free = 1;
      }
    }
  }
  CDataCenter* dataCenter = CDataCenter::GetInstance();
  if (dataCenter->m_pEvnCallBack.load() != nullptr) {
    dataCenter->PostEvent(EvnData{EVN_FREEGAMES_MARKED, 0, 0});
  }
}

std::list<int32_t>& UserSession::UniqueRecentGames() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::set<int32_t> seen;
  for (auto it = m_userRecentGames.begin(); it != m_userRecentGames.end();) {
    if (!seen.insert(*it).second) {
      it = m_userRecentGames.erase(it);
    } else {
      ++it;
    }
  }
  return m_userRecentGames;
}

void UserSession::GetNetFigures(int32_t out[7]) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::copy(m_netFigures, m_netFigures + 7, out);
}

static std::wstring BindGamesFileName(int32_t number) {
  return L"bind_game_" + IntToWString(number) + L".dat";
}

void UserSession::SaveBindGames() {
  int32_t number = CDataCenter::GetInstance()->m_userMgr.m_number;
  if (number == 0) return;
  // An exit before the after-login step read the account's file (or with another account's
  // lines still in memory) would replace every record of the file by the few lines made since
  // the sign-in: the file is read first, with this account's lines kept over it and another
  // account's dropped, as after a sign-in.
  bool read;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    read = m_bindGamesRead == number;
  }
  if (!read) LoadBindGames();
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::set<std::pair<int32_t, int32_t>> written;
    auto addLine = [&text](const std::string& line) {
      if (!text.empty()) text += "\r\n";
      text += line;
    };
    for (const LineRecord& r : m_lineRecords) {
      if (!written.insert({r.gameId, r.serverId}).second) continue;
      std::string line = std::to_string(r.gameId) + '\x01' + std::to_string(r.serverId) + '\x01' +
                         std::to_string(r.createdServerId) + '\x01' + std::to_string(r.nodeId) + '\x01' +
                         FieldText(r.nodeName) + '\x01' + FieldText(r.text2) + '\x01' + FieldText(r.text3) +
                         '\x01' + FieldText(r.serverName) + '\x01' + std::to_string(r.lineValueA) + '\x01' +
                         std::to_string(r.lineValueB);
      addLine(line);
    }
    for (const auto& entry : m_gameToServer) {
      addLine(std::to_string(entry.first) + '\x01' + std::to_string(entry.second));
    }
  }
  CDBHelper::WriteFile(text, BindGamesFileName(number));
}

void UserSession::LoadBindGames() {
  int32_t number = CDataCenter::GetInstance()->m_userMgr.m_number;
  // Lines chosen by this account since its login (the reload runs a while after the login, and a
  // game may already be accelerated by then), or before any account was known, are kept over
  // what the file holds; another account's lines are dropped.
  std::vector<LineRecord> kept;
  std::map<int32_t, int32_t> keptServers;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (number != 0 && (m_bindGamesOwner == number || m_bindGamesOwner == 0)) {
      kept.swap(m_lineRecords);
      keptServers.swap(m_gameToServer);
    }
    m_lineRecords.clear();
    m_gameToServer.clear();
    m_bindGamesOwner = number;
  }
  std::vector<LineRecord> records;
  std::map<int32_t, int32_t> gameToServer;
  ReadBindGamesFile(number, records, gameToServer);
  for (LineRecord& r : kept) {
    auto same = std::find_if(records.begin(), records.end(), [&r](const LineRecord& f) {
      return f.gameId == r.gameId && f.serverId == r.serverId;
    });
    if (same != records.end()) *same = std::move(r);
    else records.push_back(std::move(r));
  }
  for (const auto& entry : keptServers) gameToServer[entry.first] = entry.second;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_lineRecords = std::move(records);
  m_gameToServer = std::move(gameToServer);
  m_bindGamesRead = number;
}

void UserSession::ReadBindGamesFile(int32_t number, std::vector<LineRecord>& records,
                                    std::map<int32_t, int32_t>& gameToServer) {
  if (number == 0) return;
  std::wstring name = BindGamesFileName(number);
  if (CDBHelper::GetDataFileSize(name) > kMaxBindGamesFile) {
    CDBHelper::DeleteDataFile(name);
    records.push_back(LineRecord());
    return;
  }
  std::string content;
  if (!CDBHelper::ReadDataFile(content, name)) return;
  // The text-mode read leaves the bytes saved by the line-end translation as zeros at the end.
  content.erase(std::find(content.begin(), content.end(), '\0'), content.end());
  if (content.empty()) return;
  // The last line has no line end after it: a file of one line is that line.
  std::vector<std::string> lines;
  SplitStringOrWhole(std::move(content), '\n', lines);
  for (const std::string& piece : lines) {
    std::string line = TrimString(piece);
    // Fields are positional: an empty text keeps its place.
    std::vector<std::string> fields;
    SplitFieldsInPlace(line, '\x01', fields);
    for (std::string& field : fields) field = TrimString(field);
    if (fields.size() >= 8) {
      LineRecord record;
      record.gameId = DecimalPrefixToInt(fields[0]);
      record.serverId = DecimalPrefixToInt(fields[1]);
      record.createdServerId = DecimalPrefixToInt(fields[2]);
      record.nodeId = DecimalPrefixToInt(fields[3]);
      record.nodeName = Utf8ToWide(fields[4]);
      record.text2 = Utf8ToWide(fields[5]);
      record.text3 = Utf8ToWide(fields[6]);
      record.serverName = Utf8ToWide(fields[7]);
      if (fields.size() > 8) record.lineValueA = DecimalPrefixToInt(fields[8]);
      if (fields.size() > 9) record.lineValueB = DecimalPrefixToInt(fields[9]);
      records.push_back(std::move(record));
    } else if (fields.size() == 2) {
      gameToServer[DecimalPrefixToInt(fields[0])] = DecimalPrefixToInt(fields[1]);
    }
  }
}

// CLogicHelper: the search history, the played-game list and the server-mode keys, each kept
// in the session and in a small list file of the data folder.
#include <algorithm>
#include <cstdio>
#include <list>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"

namespace {

const wchar_t kRecentGamesFile[] = L"recent_game.dat";
const wchar_t kServerModeFile[] = L"game_svr_mode2.dat";

std::wstring UserRecentGamesFile(int32_t number) { return L"recent_game_" + IntToWString(number) + L".dat"; }

// The pieces of a list file: split at ","; a file of one id holds no "," and is that id;
// blank pieces are dropped (a cleared list's single space reads as no entry).
std::vector<std::string> ReadListPieces(const std::wstring& name) {
  std::string text;
  std::vector<std::string> pieces;
  if (!CDBHelper::ReadDataFile(text, name)) return pieces;
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  std::vector<std::string> split;
  SplitStringOrWhole(std::move(text), ',', split);
  for (std::string piece : split) {
    piece.erase(0, piece.find_first_not_of(" \t\r\n"));
    piece.erase(piece.find_last_not_of(" \t\r\n") + 1);
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// A piece that is a whole decimal number ("-" allowed) fitting in 32 bits.
bool ParseGameId(const std::string& piece, int32_t* id) {
  size_t start = piece[0] == '-' ? 1 : 0;
  if (start == piece.size() || piece.size() - start > 10) return false;
  for (size_t i = start; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return false;
  }
  long long value = std::stoll(piece);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

std::vector<int32_t> ReadIdList(const std::wstring& name) {
  std::vector<int32_t> ids;
  for (const std::string& piece : ReadListPieces(name)) {
    int32_t id = 0;
    if (ParseGameId(piece, &id)) ids.push_back(id);
  }
  return ids;
}

template <typename Container>
std::string JoinList(const Container& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ",";
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      text += item;
    } else {
      text += std::to_string(item);
    }
  }
  return text.empty() ? " " : text;
}

std::string ServerModeKey(int32_t gameId, int32_t areaId) {
  char key[128];
  std::snprintf(key, sizeof(key), "%d_%d", gameId, areaId);
  return key;
}

UserSession& Session() { return CDataCenter::GetInstance()->m_userSession; }
int32_t UserNumber() { return CDataCenter::GetInstance()->m_userMgr.m_number; }

// The stored search history appended to the list once; the session's lock is held.
void EnsureRecentGamesLoaded(UserSession& session) {
  if (session.m_recentGamesLoaded) return;
  session.m_recentGamesLoaded = true;
  std::vector<int32_t> ids = ReadIdList(kRecentGamesFile);
  session.m_recentGames.insert(session.m_recentGames.end(), ids.begin(), ids.end());
}

// The stored server-mode keys added once; the session's lock is held.
void EnsureServerModesLoaded(UserSession& session) {
  if (session.m_serverModesLoaded) return;
  session.m_serverModesLoaded = true;
  for (const std::string& piece : ReadListPieces(kServerModeFile)) {
    // Only "<game>_<area>" keys of two whole numbers count; anything else matches no game.
    size_t underscore = piece.find('_');
    int32_t game = 0, area = 0;
    if (underscore == std::string::npos || underscore == 0 || !ParseGameId(piece.substr(0, underscore), &game) ||
        underscore + 1 >= piece.size() || !ParseGameId(piece.substr(underscore + 1), &area)) {
      continue;
    }
    session.m_serverModes.insert(piece);
  }
}

}  // namespace

void CLogicHelper::AddRecentGame(int32_t gameId) {
  UserSession& session = Session();
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    // A pick before the start-up load: the stored history first, else writing the list back
    // would drop it.
    EnsureRecentGamesLoaded(session);
    auto& list = session.m_recentGames;
    if (std::find(list.begin(), list.end(), gameId) != list.end()) return;
    list.push_front(gameId);
    text = JoinList(list);
    // Written under the lock, so the file always holds the latest list.
    CDBHelper::WriteFile(text, kRecentGamesFile);
  }
}

void CLogicHelper::ClearRecentGames() {
  UserSession& session = Session();
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_recentGamesLoaded = true;  // a later start-up load must not bring the old list back
    session.m_recentGames.clear();
    CDBHelper::WriteFile(" ", kRecentGamesFile);
  }
}

void CLogicHelper::LoadRecentGames() {
  // Read under the lock, once: a pick made before this load has already read the file (and
  // written it back with the pick in front), so its ids are never appended twice.
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  EnsureRecentGamesLoaded(session);
}

void CLogicHelper::LoadUserRecentGames() {
  int32_t number = UserNumber();
  if (number == 0) return;
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  std::vector<int32_t> ids = ReadIdList(UserRecentGamesFile(number));
  auto& list = session.m_userRecentGames;
  for (int32_t id : ids) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
}

void CLogicHelper::AddUserRecentGame(int32_t gameId) {
  int32_t number = UserNumber();
  if (number == 0) return;
  UserSession& session = Session();
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    auto& list = session.m_userRecentGames;
    list.remove(gameId);
    list.push_front(gameId);
    text = JoinList(list);
    // Written under the lock, so the file always holds the latest list.
    CDBHelper::WriteFile(text, UserRecentGamesFile(number));
  }
}

int CLogicHelper::SaveUserRecentGames(int32_t gameId) {
  UserSession& session = Session();
  std::string text;
  int left = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    auto& list = session.m_userRecentGames;
    list.remove(gameId);
    text = JoinList(list);
    left = static_cast<int>(list.size());
    // Written under the lock, so the file always holds the latest list.
    CDBHelper::WriteFile(text, UserRecentGamesFile(UserNumber()));
  }
  return left;
}

void CLogicHelper::SetGameSvrMode(int32_t gameId, int32_t areaId) {
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  EnsureServerModesLoaded(session);  // the stored keys are kept when the file is written back
  session.m_serverModes.insert(ServerModeKey(gameId, areaId));
  SaveGameSvrModes();
}

void CLogicHelper::RemoveGameSvrMode(int32_t gameId, int32_t areaId) {
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  EnsureServerModesLoaded(session);
  session.m_serverModes.erase(ServerModeKey(gameId, areaId));
  SaveGameSvrModes();
}

bool CLogicHelper::GetGameSvrMode(int32_t gameId, int32_t areaId) {
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  return session.m_serverModes.count(ServerModeKey(gameId, areaId)) != 0;
}

void CLogicHelper::LoadGameSvrModes() {
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  EnsureServerModesLoaded(session);
}

void CLogicHelper::SaveGameSvrModes() {
  std::string text;
  {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    text = JoinList(session.m_serverModes);
    // Written under the lock, so the file always holds the latest list.
    CDBHelper::WriteFile(text, kServerModeFile);
  }
}

// The interface between the client and the engine library Dravik: the records the engine
// hands over (it owns them; the client reads them only while the event that announced them is
// being handled and copies what it keeps), the host interface the engine calls back, the
// event callback and the entry points the client resolves by name.
//
// Both sides are built by the same compiler, so the records use the native layouts of the
// standard library's strings, vectors and maps. This header is shared with sim/dravik and
// must stay self-contained (standard library only).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One line of an engine line group.
struct GroupLineInfo {
  int32_t v0 = 0;
  int32_t lineId = 0;        // the line id
  int32_t v2 = 0;
  int32_t mode = 0;
  int32_t isp = 0;
  int32_t v5 = 0;
  int32_t v6 = 0;
  int32_t v7 = 0;
  int32_t lineValue = 0;     // the value engine event 8 refreshes (the line's delay)
  int32_t v9 = 0;
  int32_t v10 = 0;
  double d0 = 0;
  double d1 = 0;
  std::string s0;
  std::string s1;
  std::wstring name;
  std::wstring w1;
  std::wstring w2;
  std::string n[7];
  std::string last;
};

// The line group of one game and server.
struct GameLineGroup {
  int32_t header = 0;
  std::wstring headerText;
  int32_t gameId = 0;
  int32_t serverId = 0;
  int32_t recommendGroup = 0;   // the recommended dedicated-line group 0 to 4
  int32_t v40 = 0;
  std::string s44;
  std::string s68;
  std::string s92;
  std::vector<GroupLineInfo> lines;
  GroupLineInfo fixedLines[25];
};

// One advert or banner entry.
struct AdvertInfo {
  int32_t id = 0;
  int32_t v4 = 0;             // handed to the advert popup with the entry
  std::wstring w8;
  std::string link;           // the entry's link address (UTF-8)
  std::string s56;
  std::wstring w80;
  std::wstring picturePath;   // the picture file on this machine
  std::string slotName;
  std::string s152;
  int32_t v176 = 0;
  int32_t intervalDays = 0;   // days between two showings
  int32_t maxCount = 0;       // largest number of showings
  int32_t v188 = 0;
  int32_t v192 = 0;           // handed to the advert popup
};

struct EngineNewsItem {
  int32_t id = 0;
  std::wstring title;
  std::wstring text;
  std::string link;
  int64_t time = 0;
  bool read = false;
};

struct EngineNewsBlock {
  int32_t code = 0;
  std::wstring msg;
  std::vector<EngineNewsItem> items;
};

struct EngineAdvertBlock {
  int32_t code = 0;
  std::wstring msg;
  std::vector<AdvertInfo> adverts;
};

// An entry of an information record, copied as it is.
struct EngineInfoEntry {
  int32_t id = 0;
  int32_t kind = 0;
  std::wstring title;
  std::wstring text;
  std::string link;
  int64_t time = 0;
};

struct EngineInfoRecord {
  int32_t id = 0;
  std::wstring text;
  int32_t kind = 0;           // the key of the information list; kind 1 raises an event
  int32_t v32 = 0;
  std::vector<EngineInfoEntry> entries;
};

struct EngineSample {
  std::string name;
  int32_t value = 0;          // 0: no sample
  int32_t v28 = 0;
};

// Engine event 26 passes the address of one of these as decimal text (the full pointer).
typedef std::map<std::string, std::vector<EngineSample>> EngineSampleMap;

// The host interface: the engine calls these by their position in the table, on its own
// threads, at any time after SetterHostSvr. Returned texts stay valid until the process ends.
class IHostSvrInterface {
 public:
  virtual const char* GetApiUrl() = 0;
  virtual const char* GetBaseUrl() = 0;
  virtual int32_t SwitchApiHost() = 0;
  virtual int32_t GetAccMode() = 0;
 protected:
  ~IHostSvrInterface() = default;
};

// The event callback handed to the engine's Init; called on the engine's threads.
typedef void (*EngineEventCallback)(int32_t id, const char* text);

// Entry points, resolved by name ("SetterHostSvr", "Init", ...) at every call.
extern "C" {
typedef int32_t (*PFN_SetterHostSvr)(IHostSvrInterface* host);
typedef int32_t (*PFN_Init)(int32_t flag, EngineEventCallback callback);
typedef int32_t (*PFN_SetUserData)(const char* json);
typedef int32_t (*PFN_GetGroupLine)(int32_t gameId, int32_t serverId);
typedef int32_t (*PFN_StartAccerate)(int32_t gameId, int32_t nodeId, int32_t serverId);
typedef int32_t (*PFN_StopAccerate)();
typedef int32_t (*PFN_ReportGame)(int32_t kind, const wchar_t* text);
typedef int32_t (*PFN_Mendrick)();
typedef int32_t (*PFN_UpdateToken)();
typedef int32_t (*PFN_BannerBury)(int32_t advertId);
typedef int32_t (*PFN_CrashDumpBury)();
typedef int32_t (*PFN_Release)();
typedef GameLineGroup* (*PFN_GetCurrentGroupLineInfo)();
typedef GameLineGroup* (*PFN_FindGroupLineInfo)(int32_t gameId, int32_t serverId);
typedef EngineNewsBlock* (*PFN_GetNews)();
typedef EngineAdvertBlock* (*PFN_GetAvertise)();
typedef EngineAdvertBlock* (*PFN_GetWndAvertise)();
typedef EngineAdvertBlock* (*PFN_GetClientAdvertise)();
typedef EngineAdvertBlock* (*PFN_GetLoginAfterHeaderAdvertise)();
typedef EngineInfoRecord* (*PFN_GetInfomation)();
typedef int32_t (*PFN_GetInfoDetail)(int32_t infoId);
}

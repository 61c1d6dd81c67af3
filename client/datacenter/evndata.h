// The event record through which results reach the windows, and the sink that receives it.
//
// Producers (the data center, the engine bridge, the service requests) never call a window:
// they store their result first and then post an EvnData to THREAD_UI, where the one
// registered IDateCenterEvnCallBack (the UI manager) dispatches it by id.
#pragma once
#include <cstdint>

// Event ids carried in EvnData::id.
enum EvnId : int32_t {
  EVN_INIT = 1,
  EVN_GROUPLINE_READY = 4,       // LParam game id, RParam server id (0, 0: the request failed)
  EVN_ACCOUNT_PAGES_RELOAD = 6,
  EVN_USERINFO_UPDATE = 9,
  EVN_NET_QUALITY = 10,
  EVN_GET_NEWS = 11,
  EVN_ENGIN_ACC_RESULT = 12,     // LParam the engine's result code
  EVN_AVATAR_READY = 13,
  EVN_FREEGAMES_MARKED = 14,
  EVN_LINE_VALUES = 15,          // LParam game id, RParam server id
  EVN_MONITOR_TEXT = 16,         // RParam: heap std::string* the receiver owns
  EVN_GAMEINFO_UPDATED = 17,
  EVN_ENGIN_18 = 18,
  EVN_ENGIN_TEXT_19 = 19,        // RParam: heap std::string* the receiver owns
  EVN_ENGIN_TEXT_20 = 20,        // RParam: heap std::string* the receiver owns
  EVN_ENGIN_FAILED = 21,
  EVN_INFO_DETAIL = 23,          // LParam information id
  EVN_LOGIN_ELSEWHERE = 26,
  EVN_ENGIN_STOPPED = 27,
  EVN_ENGIN_TEXT_28 = 28,        // RParam: heap std::string* the receiver owns
  EVN_GAMELIST_REFRESH = 29,
  EVN_INFOMATION = 30,
  EVN_NEWS_LIST = 31,
  EVN_NEWS_DETAIL = 33,
  EVN_LOGOUT = 36,
  EVN_QRCODE_READY = 37,
  EVN_LOGIN_EXPIRED = 38,
  EVN_ACC_MODE_CHANGED = 39,     // LParam the mode, RParam the bridge's game id
  EVN_SHOW_MAINWND = 40,
  EVN_SHOW_CLIENT_ADV = 41,
  EVN_UPDATE_CHECKED = 42,
  EVN_SHOW_LOGIN_POPUPS = 43,
  EVN_REBUY_STATE = 44,
};

// One event, passed by value (16 bytes).
struct EvnData {
  int32_t id = 0;
  int32_t LParam = 0;
  int64_t RParam = 0;
};

// True for the ids whose RParam owns a heap std::string (16, 19, 20, 28): whoever drops such
// an event unhandled must delete the text (FreeEvnText).
bool EvnCarriesText(int32_t id);
// Deletes the heap text of an event that carries one and zeroes RParam; no-op otherwise.
void FreeEvnText(EvnData& evn);

// The sink of every posted event. OnEvnBack is called on THREAD_UI only.
class IDateCenterEvnCallBack {
 public:
  virtual ~IDateCenterEvnCallBack() = default;
  virtual void OnEvnBack(EvnData evn) = 0;
};

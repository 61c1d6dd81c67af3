// Plain records passed by value between the windows, the data center and the engine bridge.
// Copies are member-wise and deep: a copy owns its strings and vectors.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "datacenter/engineinterface.h"  // AdvertInfo, GroupLineInfo (layouts shared with the engine)

// One area (zone) of a game.
struct GameAreaInfo {
  int32_t area_id = 0;
  int32_t is_lock_area = 0;
  int32_t download_type = 0;
  int32_t reserved4 = 0;
  int32_t reserved5 = 0;
  int32_t game_area_explain_id = 0;
  int32_t reserved7 = 0;
  std::wstring title;
  std::wstring game_area_device_demand;
  std::string area_image;
  std::wstring area_image_path;
  std::wstring remark;
  std::string area_image_md5;
  std::string text14;
  std::string text15;
  std::string text16;
  std::wstring include_region_codes;  // searched for the account's line type by FindGame
};

// One game of the game library.
struct GameInfo {
  int32_t id = 0;
  std::wstring title;
  std::wstring alias;
  std::wstring game_info;
  int32_t reserved5 = 0;
  int32_t reserved6 = 0;
  int32_t hot = 0;
  int32_t is_free = 0;        // sent to the engine as "free"
  int32_t reserved9 = 0;
  int32_t reserved10 = 0;
  int32_t game_type = 0;      // sent to the engine as "type"
  int32_t region_code = 0;
  int32_t is_download_game = 0;
  int32_t is_hide_bandwidth = 0;
  int32_t is_privilege = 0;
  int32_t download_type = 0;
  std::string include_region_codes;
  std::string small_image;
  std::string background_image;
  std::string game_cover_image;
  std::string text21;
  std::wstring small_image_path;
  std::wstring large_image_path;
  std::wstring background_image_path;
  std::string small_image_md5;
  std::string large_image_md5;
  std::string background_image_md5;
  std::wstring game_label;
  std::string client_launch_config;
  std::string text30;
  std::wstring acc_succ_hint;
  std::vector<GameAreaInfo> areas;
};

// One entry of the server, area, line (node) or mode chooser.
struct SelectAttribute {
  int32_t first = 0;
  std::wstring name;
  std::wstring text3;
  std::wstring text4;
  int32_t v5 = 0;             // set by the filler
  int32_t v6 = 0;
  int32_t v7 = 0;
  int32_t delay = 0;          // lines are sorted ascending by it
  int32_t isp = 0;            // 0 China Telecom, 1 China Unicom, 2 China Mobile, 3 general
  std::wstring text10;
  int32_t v11 = 0;
  int32_t id = 0;             // a negative id is refused by the acceleration pane
  int32_t kind = 0;           // 0 server, 1 area, 2 node (line), 3 mode
  int32_t lineid = 0;
  int32_t group = 0;          // dedicated-line group 0 to 4
  int32_t linetype = 0;       // the line's mode 0 to 3
  int32_t v17 = 0;
  int32_t v18 = 0;
  int32_t v19 = 0;
  int32_t v20 = 0;
  int32_t lineValueA = 0;     // copied into the engine bridge as line value A
  std::wstring gameTitle;
};

// The user's settings, read and written whole by ClientConfig::GetSettingInfo/SetSettingInfo.
struct SettingInfo {
  int32_t autostart = 0;
  int32_t close_min = 0;
  int32_t close_quit = 0;
  int32_t close_warn = 0;
  int32_t accmodel = 0;
  int32_t transmodel = 0;
  int32_t notminddownload = 0;
  int32_t auto_login = 0;
  int32_t active_is_show = 0;
  int32_t client_adv_count = 0;
  int32_t recharge_adv_count = 0;
  std::wstring active_show_time;
  std::wstring client_adv_time;
  std::wstring recharge_adv_time;
  std::wstring downloadpath;
  std::wstring pluginpath;
  std::string token;          // GBK
  int32_t loginafterheader_adv_count = 0;
  std::wstring loginafterheader_adv_time;
};

// One tab of the game pages.
struct TabModeItem {
  int32_t v0 = 0;
  int32_t v1 = 0;
  std::wstring tabName;
  std::wstring listKey = L"default";
  int32_t tabId = -1;
};

// The line last accelerated for a game; saved per account in "bind_game_%d.dat".
struct LineRecord {
  int32_t gameId = 0;
  int32_t serverId = 0;
  int32_t createdServerId = 0;   // the server id the record was created with
  int32_t nodeId = -1;
  int32_t flag = 0;
  std::wstring nodeName;
  std::wstring text2;
  std::wstring text3;
  std::wstring serverName;
  int32_t lineValueA = -1;
  int32_t lineValueB = 0;
  int32_t last = -1;
};

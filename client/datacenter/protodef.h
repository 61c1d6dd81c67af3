// Reply records of the service API: each starts with the reply's code (-1 until a parser ran,
// 0 success) and message, then the reply's own fields.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "datacenter/shareddef.h"

struct STProtoBase {
  STProtoBase() = default;
  STProtoBase(const STProtoBase&) = default;
  STProtoBase& operator=(const STProtoBase&) = default;
  virtual ~STProtoBase() = default;
  int32_t code = -1;
  std::wstring msg;
};

struct STGeoIP : STProtoBase {
  int32_t region_code = 1;
  int32_t mobile_code = 0;
  std::string ip_address;
  std::string province_code;   // lower case
  std::string isp;
  std::wstring province_name;
  int32_t isp_class = 0;
  double latitude = 0;
  double longitude = 0;
};

struct STStartAccInfo : STProtoBase {
  int32_t v0 = 0, v1 = 0, v2 = 0;
  std::string s0, s1, s2, s3;
};

struct STUpdateToken : STProtoBase {
  std::string s0, s1;
};

struct STGameCategoryList : STProtoBase {
  std::vector<int32_t> v0;
  std::vector<int32_t> v1;
  std::wstring text;
};

struct STBindGames : STProtoBase {
  std::vector<int32_t> games;
};

struct STExpiredTime : STProtoBase {
  int64_t expired_time_stamp = 0;   // remaining membership seconds
  int64_t expiry_moment = 0;
  int32_t is_pay_price = 0;
  std::string experience_expiry_time;
  std::string mobile_num;
  std::string expiry_date;          // "%Y-%m-%d", empty when the stamp is not above 0
  bool is_auth_identity = false;
  std::string user_birthday;
  int32_t is_pay_user = 0;
  uint64_t reply_tick_ms = 0;       // GetTickCount64 when the reply came (countdown base)
};

struct STToolSetting : STProtoBase {
  int32_t user_time_color_value = 50;
  int32_t free_download_time = 5;
  int32_t client_rank_price_id = 0;
  int32_t invite_switch = 0;
  std::string identity_continued_time;
  int32_t is_off_identity = 0;
  int32_t identity_anti_addiction = 0;
  std::string identity_time_range;
  std::string pause_time_region;
  std::string updater_text;        // "shoolnet_updatetime"
  int32_t is_off_index_activity_popue = 0;
};

struct STGamePage : STProtoBase {
  int32_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
  std::vector<GameInfo> games;
};

struct STWebToken : STProtoBase {
  std::string account_token;
};

struct STQrCodrUrl : STProtoBase {
  std::string scene_str;
  std::string qrcode;
};

struct STGameDownUrl : STProtoBase {
  std::string download_url;
  bool is_free = false;
};

// The customer-service settings kept in the data center (also named ProblemTypeSetting).
struct CustomerSetting {
  int32_t code = -1;
  std::wstring msg;
  std::string customer_link;
  int32_t customer_type = 0;
  std::string customer_link_time_range;
  std::string customer_submit_time_range;
  std::string customer_toast_message;
};

using ProblemTypeSetting = CustomerSetting;

// CUserMgr: the signed-in account as the client keeps it, a member of the data center; saved
// as "datacenter\user.info" below the data root, read at start-up, cleared at logout. Windows
// copy it by value into their closures.
//
// Threads: the record has no lock of its own. The data center's m_userLock guards its copy in
// the data center: writers set fields under it, readers copy the record under it
// (CDataCenter::GetUserCopy). init, Save, Clear and SetNickname are called with that lock held
// when they run on the data center's record.
//
// Secrets: the account token, the mobile number and the client's address ("client_ip_info" ip)
// are stored sealed (datacenter/sealedtext.h) by every write; neither token is ever logged. A
// file read with one of them in the clear (an older client's) is written back sealed at once.
// Every text of the file is UTF-8 (an older file's code page 936 texts are converted).
#pragma once
#include <cstdint>
#include <string>

#include "datacenter/protodef.h"

class CUserMgr {
 public:
  // Reads the account file at path into the record; the logged-in flag is set only when the
  // token read is not empty. A file that is not JSON is deleted.
  void init(const std::wstring& path);
  // Writes the record to the account file (temporary file renamed over it) and sets the
  // logged-in flag.
  void Save();
  // Forgets the sign-in: flag, both tokens, real-name flag and card-renewal state. Number,
  // nickname, avatar, membership and address fields stay (the exit path saves the bound games
  // of the number after the logout).
  void Clear();
  // Rewrites "nickname" in the file, then in the record; nothing when the file cannot be read.
  void SetNickname(const std::wstring& name);

  std::string m_token;             // account token
  std::string m_webToken;          // web token (GetWebToken)
  int32_t m_number = 0;            // account number ("kestrun_number")
  std::wstring m_userName;         // nickname
  std::string m_phone;             // set by the login window
  std::wstring mobile_num;
  std::wstring m_avatarPath;       // avatar address (URL), read from "avata"
  std::wstring m_accountFile;      // the path given to init
  std::wstring expired_time_second;
  int32_t is_pay_user = 1;
  int32_t is_bind = 0;
  int32_t heart_beat_interval = 0;
  // Client address information ("client_ip_info").
  std::wstring ip, country_name_en, country_name_cn, country_iso_code, city_name_cn, city_town_name_cn,
      city_name_iso_code;
  double latitude = 0;
  double longitude = 0;
  int32_t in_line_type = 0;
  std::wstring isp, city_name_en, city_town_name_en;
  bool m_bLogin = false;
  std::wstring m_downAvatarPath;   // avatar file, written as "avata"
  int32_t m_remainTime = 0;        // remaining membership seconds (GetUpdateTime)
  int32_t m_serverTime = 0;        // server time, seconds since 1970
  std::string m_storedExperienceExpiry;  // "experience_expiry_time" read, never written
  std::string m_experienceExpiry;        // from the membership reply
  STQrCodrUrl m_qrCode;
  bool m_brealnameauth = false;
  std::string m_birthday;
  // Card-renewal state.
  std::wstring m_rebuyExpireTime;
  int32_t gift_param = 0;
  int32_t rebuy_log_id = 0;
  int32_t price_id = 0;
  int32_t gift_status = 0;
};

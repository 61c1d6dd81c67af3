// CUserMgr: the signed-in account, a member of the data center; saved as
// "datacenter\user.info" below the data root. Copied by value into UI closures.
#pragma once
#include <cstdint>
#include <string>

#include "datacenter/protodef.h"

class CUserMgr {
 public:
  // Loads the saved account from the JSON file at path; the logged-in flag is set only when
  // the loaded account token is not empty.
  void init(const std::wstring& path);
  // Forgets the login (logout, exit).
  void Clear();

  std::string m_token;             // account token; empty when nobody is signed in
  int32_t m_number = 0;            // account number ("kestrun_number"); 0: nobody signed in
  std::wstring m_userName;
  int32_t is_bind = 0;
  bool m_bLogin = false;
  std::wstring mobile_num;
  std::wstring m_webToken;
  std::wstring m_avatarPath;
  std::wstring m_downAvatarPath;
  int32_t in_line_type = 0;        // line type of the client-IP information
  STQrCodrUrl m_qrCode;
};

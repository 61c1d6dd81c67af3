#include "datacenter/cusermgr.h"

#include <json/json.h>
#include <win32/crtfile.h>

#include "base/string_util.h"

void CUserMgr::init(const std::wstring& path) {
  m_bLogin = false;
  std::string text;
  if (!win32::ReadTextFile(path, &text) || text.empty()) return;
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return;
  m_token = root.get("account_token", "").asString();
  m_number = root.get("kestrun_number", 0).asInt();
  m_userName = Utf8ToWide(root.get("user_name", "").asString());
  is_bind = root.get("is_bind", 0).asInt();
  mobile_num = Utf8ToWide(root.get("mobile_num", "").asString());
  in_line_type = root.get("in_line_type", 0).asInt();
  m_avatarPath = Utf8ToWide(root.get("avatar_path", "").asString());
  m_bLogin = !m_token.empty();
}

void CUserMgr::Clear() {
  m_token.clear();
  m_number = 0;
  m_userName.clear();
  is_bind = 0;
  m_bLogin = false;
  mobile_num.clear();
  m_webToken.clear();
  m_avatarPath.clear();
  m_downAvatarPath.clear();
  in_line_type = 0;
  m_qrCode = STQrCodrUrl();
}

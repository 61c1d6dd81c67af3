#include "datacenter/cusermgr.h"

#include <json/json.h>
#include <windows.h>
#include <win32/crtfile.h>

#include <memory>

#include "base/datafile_writer.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/sealedtext.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kLogicLog[] = L"log\\Logic.log";

// The members of the account file that hold a secret or identify the person, sealed in every
// write: the account token, the mobile number and the client's address. The nickname stays
// plain (the windows show it and the file keeps it as the page set it).
bool SealAccountMembers(Json::Value& root) {
  bool changed = SealJsonMembers(root, {"account_token", "mobile_num"});
  if (root.isMember("client_ip_info")) changed = SealJsonMembers(root["client_ip_info"], {"ip"}) || changed;
  return changed;
}

bool ReadJson(const std::wstring& path, Json::Value& root, bool& opened) {
  std::string text;
  opened = false;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return false;
  opened = true;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// The styled form: members sorted, three-space indentation, `"name" : value`, a line feed at
// the end. Texts are UTF-8 and go out as their bytes.
std::string Styled(const Json::Value& root) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  writer["emitUTF8"] = true;
  std::string text = Json::writeString(writer, root);
  // The stream writer opens a nested object on a line of its own; the styled form keeps the
  // brace after the colon. A text value cannot hold a raw line feed, so the match is safe.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, " : \n") == 0) {
      size_t j = i + 4;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && (text[j] == '{' || text[j] == '[')) {
        out += " : ";
        out += text[j];
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out + "\n";
}

}  // namespace

void CUserMgr::init(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  m_downAvatarPath = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash)) + L"\\avata.png";
  m_bLogin = false;
  m_accountFile = path;
  Json::Value root;
  bool opened = false;
  if (!ReadJson(path, root, opened) || !root.isObject()) {
    if (opened) {
      DeleteFileW(path.c_str());
      OutputDebugStringW((path + L"   CUserMgr::init  delete").c_str());
    }
    return;
  }
  // A file of an older client: secrets in the clear, texts in code page 936. It is written back
  // sealed and in UTF-8 at once, not at the next login.
  bool older = JsonTextsToUtf8(root);
  older = SealAccountMembers(root) || older;
  if (older) {
    const bool written = WriteFileReplacing(path, Styled(root));
    KLOG_INFO(kLogicLog) << L"CUserMgr::init  older account file " << (written ? L"sealed" : L"not rewritten");
  }
  m_token = OpenSealedText(JsonToString(root["account_token"]));
  if (!m_token.empty()) m_bLogin = true;
  m_avatarPath = Utf8ToWide(JsonToString(root["avata"]));
  m_userName = Utf8ToWide(JsonToString(root["nickname"]));
  m_number = JsonToInt(root["kestrun_number"]);
  mobile_num = Utf8ToWide(OpenSealedText(JsonToString(root["mobile_num"])));
  is_bind = JsonToInt(root["is_bind"]);
  m_storedExperienceExpiry = JsonToString(root["experience_expiry_time"]);
  expired_time_second = Utf8ToWide(JsonToString(root["expired_time_second"]));
  if (m_userName.empty() && !mobile_num.empty()) m_userName = mobile_num;
  is_pay_user = JsonToInt(root["is_pay_user"]);
}

void CUserMgr::Save() {
  Json::Value root(Json::objectValue);
  root["account_token"] = m_token;
  root["nickname"] = WideToUtf8(m_userName);
  root["expired_time_second"] = WideToUtf8(expired_time_second);
  root["kestrun_number"] = m_number;
  root["is_pay_user"] = is_pay_user;
  root["heart_beat_interval"] = heart_beat_interval;
  root["mobile_num"] = WideToUtf8(mobile_num);
  root["is_bind"] = is_bind;
  root["avata"] = WideToUtf8(m_downAvatarPath);
  Json::Value info(Json::objectValue);
  info["ip"] = WideToUtf8(ip);
  info["country_name_en"] = WideToUtf8(country_name_en);
  info["country_name_cn"] = WideToUtf8(country_name_cn);
  info["country_iso_code"] = WideToUtf8(country_iso_code);
  info["city_name_cn"] = WideToUtf8(city_name_cn);
  info["city_town_name_cn"] = WideToUtf8(city_town_name_cn);
  info["city_name_iso_code"] = WideToUtf8(city_name_iso_code);
  info["latitude"] = latitude;
  info["longitude"] = longitude;
  info["in_line_type"] = in_line_type;
  info["isp"] = WideToUtf8(isp);
  info["city_name_en"] = WideToUtf8(city_name_en);
  info["city_town_name_en"] = WideToUtf8(city_town_name_en);
  root["client_ip_info"] = info;
  SealAccountMembers(root);
  WriteFileReplacing(m_accountFile, Styled(root));
  m_bLogin = true;
}

void CUserMgr::Clear() {
  m_bLogin = false;
  m_token.clear();
  m_webToken.clear();
  m_brealnameauth = false;
  m_rebuyExpireTime.clear();
  gift_param = 0;
  rebuy_log_id = 0;
  price_id = 0;
  gift_status = 0;
}

void CUserMgr::SetNickname(const std::wstring& name) {
  Json::Value root;
  bool opened = false;
  // A file that is not JSON is left alone: writing back an empty document would lose it.
  if (!ReadJson(m_accountFile, root, opened) || !root.isObject()) return;
  root["nickname"] = WideToUtf8(name);
  JsonTextsToUtf8(root);
  SealAccountMembers(root);  // whatever an older file held in the clear is sealed with it
  if (WriteFileReplacing(m_accountFile, Styled(root))) m_userName = name;
}

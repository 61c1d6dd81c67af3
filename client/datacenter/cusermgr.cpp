#include "datacenter/cusermgr.h"

#include <json/json.h>
#include <windows.h>
#include <win32/crtfile.h>

#include <atomic>
#include <memory>

#include "base/string_util.h"
#include "datacenter/cprotohelper.h"
#include "support/httptransfer.h"

namespace {

// Protected tokens are stored as this prefix and the Base64 of the protected blob; a token
// without it is an older plain one, read as it stands and protected at the next Save.
const char kProtectedPrefix[] = "dpapi:";

std::string ProtectToken(const std::string& token) {
  if (token.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"account_token", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::string();  // never stored in the clear
  }
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  std::string text;
  CProtoHelper::Base64Encode(blob, text);
  return kProtectedPrefix + text;
}

std::string UnprotectToken(const std::string& stored) {
  if (stored.compare(0, sizeof(kProtectedPrefix) - 1, kProtectedPrefix) != 0) return stored;
  std::string blob;
  if (!CProtoHelper::Base64Decode(stored.substr(sizeof(kProtectedPrefix) - 1), blob)) return std::string();
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::string();
  }
  std::string token(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return token;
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
// the end. Texts go out as their bytes (code page 936 or UTF-8, as each member is kept):
// escaping them as \u sequences would misread the code page 936 bytes.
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

// Replaces the file whole: a crash mid-write leaves the old file, not a broken one.
bool WriteReplacing(const std::wstring& path, const std::string& bytes) {
  static std::atomic<uint32_t> counter{0};
  std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L"_" +
                           std::to_wstring(counter.fetch_add(1)) + L".tmp";
  FILE* file = _wfopen(temporary.c_str(), L"wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = fclose(file) == 0 && ok;
  if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

void CUserMgr::init(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  m_downAvatarPath = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash)) + L"\\avata.png";
  m_bLogin = false;
  m_accountFile = path;
  Json::Value root;
  bool opened = false;
  if (!ReadJson(path, root, opened)) {
    if (opened) {
      DeleteFileW(path.c_str());
      OutputDebugStringW((path + L"   CUserMgr::init  delete").c_str());
    }
    return;
  }
  m_token = UnprotectToken(JsonToString(root["account_token"]));
  if (!m_token.empty()) m_bLogin = true;
  m_avatarPath = GbkToWide(JsonToString(root["avata"]));
  m_userName = Utf8ToWide(JsonToString(root["nickname"]));
  m_number = JsonToInt(root["kestrun_number"]);
  mobile_num = Utf8ToWide(JsonToString(root["mobile_num"]));
  is_bind = JsonToInt(root["is_bind"]);
  m_storedExperienceExpiry = JsonToString(root["experience_expiry_time"]);
  expired_time_second = Utf8ToWide(JsonToString(root["expired_time_second"]));
  if (m_userName.empty() && !mobile_num.empty()) m_userName = mobile_num;
  is_pay_user = JsonToInt(root["is_pay_user"]);
}

void CUserMgr::Save() {
  Json::Value root(Json::objectValue);
  root["account_token"] = ProtectToken(m_token);
  root["nickname"] = WideToUtf8(m_userName);
  root["expired_time_second"] = WideToUtf8(expired_time_second);
  root["kestrun_number"] = m_number;
  root["is_pay_user"] = is_pay_user;
  root["heart_beat_interval"] = heart_beat_interval;
  root["mobile_num"] = WideToGbk(mobile_num);
  root["is_bind"] = is_bind;
  root["avata"] = WideToGbk(m_downAvatarPath);
  Json::Value info(Json::objectValue);
  info["ip"] = WideToGbk(ip);
  info["country_name_en"] = WideToGbk(country_name_en);
  info["country_name_cn"] = WideToGbk(country_name_cn);
  info["country_iso_code"] = WideToGbk(country_iso_code);
  info["city_name_cn"] = WideToGbk(city_name_cn);
  info["city_town_name_cn"] = WideToGbk(city_town_name_cn);
  info["city_name_iso_code"] = WideToGbk(city_name_iso_code);
  info["latitude"] = latitude;
  info["longitude"] = longitude;
  info["in_line_type"] = in_line_type;
  info["isp"] = WideToGbk(isp);
  info["city_name_en"] = WideToGbk(city_name_en);
  info["city_town_name_en"] = WideToGbk(city_town_name_en);
  root["client_ip_info"] = info;
  WriteReplacing(m_accountFile, Styled(root));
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
  if (WriteReplacing(m_accountFile, Styled(root))) m_userName = name;
}

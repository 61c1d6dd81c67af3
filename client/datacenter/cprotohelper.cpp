#include "datacenter/cprotohelper.h"

#include <json/json.h>

#include <memory>

#include "base/string_util.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/cusermgr.h"

bool CProtoHelper::MakeUserInfoCommand(std::string& out, const CUserMgr& user, const std::string& picBaseUrl) {
  Json::Value root(Json::objectValue);
  root["evn"] = "userinfo";
  if (!user.m_token.empty()) root["token"] = user.m_token;
  if (user.m_number != 0) root["userid"] = user.m_number;
  std::string userName = WideToUtf8(user.m_userName);
  if (!userName.empty()) root["username"] = userName;
  if (!picBaseUrl.empty()) root["picbaseurl"] = picBaseUrl;
  std::string basePath = WideToUtf8(CDBHelper::GetDataFolder());
  if (!basePath.empty()) root["basepath"] = basePath;
  // Compact form: keys in ascending order, no blanks, a line feed at the end.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  out = Json::writeString(writer, root) + "\n";
  return !out.empty();
}

void CProtoHelper::ParseGameRegPaths(int32_t gameId, const std::string& text, std::string& out) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isArray()) return;
  for (const Json::Value& entry : root) {
    if (!entry.isObject() || entry.get("game_id", -1).asInt() != gameId) continue;
    const Json::Value& info = entry["info"];
    if (!info.isObject()) return;
    std::string local = info.get("reg_loaclpath", "").asString();
    std::string relative = info.get("reg_relativepath", "").asString();
    if (local.empty()) return;
    if (!relative.empty()) {
      if (local.back() != '\\' && local.back() != '/') local += '\\';
      local += relative;
    }
    out = local;
    return;
  }
}

bool CProtoHelper::ParseGameListJson(const std::string& text, STGamePage& page) { return false; }

// CLogicHelper: the download address of a game, and its reply parser.
#include <json/json.h>
#include <win32/codepage.h>

#include <memory>

#include "base/logger.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "support/httptransfer.h"

bool CProtoHelper::ParseGameDownUrl(const std::string& text, STGameDownUrl& out) {
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  if (!root.isObject()) return false;
  out.code = JsonToInt(root["code"]);
  out.msg = win32::Utf8ToWide(JsonToString(root["msg"]));
  const Json::Value& data = root["data"];
  if (data.isObject()) {
    out.download_url = data["download_url"].isString() ? data["download_url"].asString() : std::string();
    const Json::Value& free = data["is_free"];
    out.is_free = free.isBool() ? free.asBool() : (free.isNumeric() ? free.asDouble() != 0 : !free.isNull());
  }
  return true;
}

int CLogicHelper::GetGameDownUrl(const std::string& token, int explainId, int regionCode, int gameId, int areaId,
                                 STGameDownUrl& out) {
  Json::Value body;
  body["account_token"] = token;
  body["area_id"] = areaId;
  body["explain_id"] = explainId;
  body["game_id"] = gameId;
  body["region_code"] = regionCode;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string coded;
  if (!CProtoHelper::EncodeBody(Json::writeString(writer, body) + "\n", coded)) return -1;
  ApiHostSelection& selection = CDataCenter::GetInstance()->m_apiHostSelection;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (selection.GetCurrentHost().empty()) selection.GetApiBaseUrl();
    std::string url = win32::WideToAnsi(selection.GetCurrentHost()) + "client/game/file/download";
    std::string reply;
    int rc = HttpPostJson(url, &reply, coded, attempt);
    // The body carries the account token: its length only.
    KLOG_INFO(L"log\\umain.log") << "CLogicHelper::GetGameDownUrl   body(" << coded.size() << ")";
    if (rc != 0 || reply.empty()) continue;
    std::string decoded;
    if (!CProtoHelper::DecodeBody(reply, decoded)) continue;
    if (CProtoHelper::ParseGameDownUrl(decoded, out)) return 0;
  }
  return -1;
}

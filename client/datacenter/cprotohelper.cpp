#include "datacenter/cprotohelper.h"

#include <json/json.h>
#include <windows.h>

#include <ctime>
#include <memory>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cusermgr.h"
#include "datacenter/sealedtext.h"
#include "datacenter/usersession.h"
#include "support/httptransfer.h"
#include "ui/markup.h"

namespace {

bool ParseJson(const std::string& text, Json::Value& root, bool trailingCommas = false) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  if (trailingCommas) builder["allowTrailingCommas"] = true;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// The common first steps of every reply parser: parse, code and msg, and the "data" object
// (an absent member reads as an empty object). False when the text is empty or not JSON.
bool ParseBase(const std::string& text, STProtoBase& base, Json::Value& data, bool& dataUsable) {
  Json::Value root;
  if (text.empty() || !ParseJson(text, root)) return false;
  if (!root.isObject()) root = Json::Value(Json::objectValue);
  base.code = JsonToInt(root["code"]);
  base.msg = Utf8ToWide(JsonToString(root["msg"]));
  data = root["data"];
  dataUsable = data.isObject() || data.isNull();
  if (data.isNull()) data = Json::Value(Json::objectValue);
  return true;
}

// The leading decimal integer of a text; 0 when there is none.
int32_t LeadingInt(const std::wstring& text) { return static_cast<int32_t>(wcstol(text.c_str(), nullptr, 10)); }

std::wstring NormalisedName(const std::wstring& name) { return ToLowerWString(TrimWString(name)); }

}  // namespace

bool CProtoHelper::ParseWebToken(const std::string& text, STWebToken& out) {
  Json::Value data;
  bool usable = false;
  if (!ParseBase(text, out, data, usable)) return false;
  if (usable) out.account_token = JsonToString(data["account_token"]);
  return true;
}

bool CProtoHelper::ParseQrCodeUrl(const std::string& text, STQrCodrUrl& out) {
  Json::Value data;
  bool usable = false;
  if (!ParseBase(text, out, data, usable)) return false;
  if (usable) {
    out.scene_str = JsonToString(data["scene_str"]);
    out.qrcode = JsonToString(data["qrcode"]);
  }
  return true;
}

bool CProtoHelper::ParseExpiredTime(const std::string& text, STExpiredTime& out) {
  Json::Value data;
  bool usable = false;
  if (!ParseBase(text, out, data, usable)) return false;
  if (!usable) return true;
  out.expired_time_stamp = static_cast<int64_t>(JsonToInt(data["expired_time_stamp"]));
  out.experience_expiry_time = JsonToString(data["experience_expiry_time"]);
  out.is_pay_price = JsonToInt(data["is_pay_price"]);
  out.is_pay_user = JsonToInt(data["is_pay_user"]);
  if (out.expired_time_stamp > 0) {
    out.expiry_moment = static_cast<int64_t>(time(nullptr)) + out.expired_time_stamp;
    out.expiry_date = FormatDate(out.expiry_moment);
  } else {
    out.expiry_moment = 0;
    out.expiry_date.clear();
  }
  out.mobile_num = JsonToString(data["mobile_num"]);
  out.is_auth_identity = JsonToInt(data["is_auth_identity"]) == 1;
  out.user_birthday = JsonToString(data["user_birthday"]);
  return true;
}

bool CProtoHelper::ParseGeoIP(const std::string& text, STGeoIP& out) {
  Json::Value root;
  if (text.empty() || !ParseJson(text, root)) return false;
  if (!root.isObject()) root = Json::Value(Json::objectValue);
  out.code = JsonToInt(root["code"]);
  out.msg = Utf8ToWide(JsonToString(root["msg"]));
  Json::Value data = root["data"];
  if (!data.isObject() && !data.isNull()) return true;
  if (data.isNull()) data = Json::Value(Json::objectValue);
  out.region_code = JsonToInt(data["region_code"]);
  out.mobile_code = JsonToInt(data["mobile_code"]);
  out.ip_address = OpenSealedText(JsonToString(data["ip_address"]));  // sealed in the kept file
  out.isp = JsonToString(data["isp"]);
  out.isp_class = ClassifyIsp(out.isp);
  out.province_code = ToLowerString(JsonToString(data["province_code"]));
  // Only a real number counts (jsoncpp's isDouble also holds for integers).
  out.latitude = data["latitude"].type() == Json::realValue ? data["latitude"].asDouble() : 0;
  out.longitude = data["longitude"].type() == Json::realValue ? data["longitude"].asDouble() : 0;
  if (out.region_code == 0) {
    out.region_code = 1;
    out.province_code = "GD";
  }
  return true;
}

namespace {
// Reads "key"/"value" pairs of a settings reply's "data" array.
template <typename F>
void ForEachSetting(const Json::Value& data, F&& apply) {
  for (const Json::Value& element : data) {
    if (!element.isObject()) continue;
    const Json::Value& key = element["key"];
    std::string name = key.isString() ? TrimString(key.asString()) : std::string();
    apply(name, element["value"]);
  }
}
}  // namespace

bool CProtoHelper::ToolSettingInfo(const std::string& text, STToolSetting& out) {
  Json::Value root;
  if (text.empty() || !ParseJson(text, root)) return false;
  if (!root.isObject()) root = Json::Value(Json::objectValue);
  out.code = JsonToInt(root["code"]);
  out.msg = Utf8ToWide(JsonToString(root["msg"]));
  const Json::Value& data = root["data"];
  if (!data.isArray() && !data.isNull()) return true;
  ForEachSetting(data, [&](const std::string& key, const Json::Value& value) {
    if (key == "user_time_color_value") out.user_time_color_value = JsonToInt(value);
    else if (key == "free_download_time") out.free_download_time = JsonToInt(value);
    else if (key == "client_rank_price_id") out.client_rank_price_id = JsonToInt(value);
    else if (key == "invite_switch") out.invite_switch = JsonToInt(value);
    else if (key == "identity_continued_time") out.identity_continued_time = JsonToString(value);
    else if (key == "is_off_identity") out.is_off_identity = JsonToInt(value);
    else if (key == "identity_anti_addiction") out.identity_anti_addiction = JsonToInt(value);
    else if (key == "identity_time_range") out.identity_time_range = JsonToString(value);
    else if (key == "pause_time_region") out.pause_time_region = JsonToString(value);
    else if (key == "shoolnet_updatetime") out.updater_text = JsonToString(value);
    else if (key == "is_off_index_activity_popue") out.is_off_index_activity_popue = JsonToInt(value);
  });
  return true;
}

bool CProtoHelper::ProblemTypeInfo(const std::string& text, ProblemTypeSetting& out) {
  Json::Value root;
  if (text.empty()) return false;
  if (!ParseJson(text, root)) return true;
  if (!root.isObject()) root = Json::Value(Json::objectValue);
  out.code = JsonToInt(root["code"]);
  out.msg = Utf8ToWide(JsonToString(root["msg"]));
  const Json::Value& data = root["data"];
  if (!data.isArray() && !data.isNull()) return false;
  ForEachSetting(data, [&](const std::string& key, const Json::Value& value) {
    if (key == "customer_link") out.customer_link = JsonToString(value);
    else if (key == "customer_link_time_range") out.customer_link_time_range = JsonToString(value);
    else if (key == "customer_submit_time_range") out.customer_submit_time_range = JsonToString(value);
    else if (key == "customer_toast_message") out.customer_toast_message = JsonToString(value);
    else if (key == "customer_type") out.customer_type = JsonToInt(value);
  });
  return true;
}

bool CProtoHelper::CardRebuyInfo(const std::string& text, CUserMgr& user) {
  Json::Value root;
  if (text.empty() || !ParseJson(text, root, true) || !root.isObject()) return false;
  const Json::Value& data = root["data"];
  if (!data.isObject()) return false;
  int32_t code = JsonToInt(root["code"]);
  if (code != 0) {
    KLOG_ERROR(L"log\\Logic.log") << L"CProtoHelper::CardRebuyInfo  failed  " << code;
    return false;
  }
  auto intOf = [](const Json::Value& v) { return v.isInt() ? v.asInt() : 0; };
  user.rebuy_log_id = intOf(data["rebuy_log_id"]);
  user.m_rebuyExpireTime = Utf8ToWide(data["expire_time"].isString() ? data["expire_time"].asString() : "");
  user.gift_status = intOf(data["gift_status"]);
  user.gift_param = intOf(data["gift_param"]);
  if (data["package_info"].isObject()) user.price_id = intOf(data["package_info"]["price_id"]);
  return true;
}

bool CProtoHelper::ParseBuildNum(const std::string& text, BuildNumberInfo& info, uint32_t orderDraw) {
  ui::CMarkup xml;
  if (!xml.LoadFromMem(text.data(), text.size())) return false;
  ui::CMarkupNode root = xml.GetRoot();
  auto textOf = [&](const wchar_t* name) { return root.GetChild(name).GetValue(); };
  info.base_game_lib_url = WideToUtf8(textOf(L"base_game_lib_url"));
  info.base_remote_url = WideToUtf8(textOf(L"base_remote_url"));
  info.base_pic_url = WideToUtf8(textOf(L"base_pic_url"));
  info.web_base_url = WideToUtf8(textOf(L"web_base_url"));
  info.web_base_url2 = WideToUtf8(textOf(L"web_base_url2"));
  info.gamelib_version = textOf(L"gamelib_version");
  info.app_version = textOf(L"app_version");
  info.web_customer_service_url = WideToUtf8(textOf(L"web_customer_service_url"));
  info.feedback_url = WideToUtf8(textOf(L"feedback_url"));
  for (ui::CMarkupNode n = root.GetChild(L"layouts").GetChild(); n.IsValid(); n = n.GetSibling()) {
    info.layouts.push_back(WideToUtf8(n.GetAttributeValue(L"filename")));
  }
  auto labels = [&](const wchar_t* name, std::vector<std::pair<std::wstring, std::string>>& list) {
    for (ui::CMarkupNode n = root.GetChild(name).GetChild(); n.IsValid(); n = n.GetSibling()) {
      list.emplace_back(n.GetChild(L"zh_CN").GetValue(), WideToUtf8(n.GetChild(L"en").GetValue()));
    }
  };
  labels(L"acc_game_label", info.acc_game_labels);
  labels(L"host_acc_game_label", info.host_acc_game_labels);
  bool swapFirstTwo = orderDraw % 2 == 1;
  for (ui::CMarkupNode n = root.GetChild(L"regions").GetChild(); n.IsValid(); n = n.GetSibling()) {
    std::wstring code = n.GetAttributeValue(L"code");
    ui::CMarkupNode api = n.GetChild(L"apiurl");
    if (!api.IsValid()) continue;
    if (code == L"0") {
      info.apiurl_region0 = api.GetChild(L"base_api_url").GetValue();
    } else if (code == L"1") {
      std::wstring a = api.GetChild(L"base_api_url").GetValue();
      std::wstring b = api.GetChild(L"base_api_url2").GetValue();
      std::wstring c = api.GetChild(L"base_api_url3").GetValue();
      for (const std::wstring& url : swapFirstTwo ? std::vector<std::wstring>{b, a, c} : std::vector<std::wstring>{a, b, c}) {
        if (!url.empty()) info.apiurls_region1.push_back(url);
      }
    }
  }
  return true;
}

namespace {

// "lauchurl=" (any case) up to the first "&#10;" piece.
std::string LaunchAddress(const std::string& config) {
  std::string lower = ToLowerString(config);
  size_t at = lower.find("lauchurl=");
  if (at == std::string::npos) return std::string();
  std::string rest = config.substr(at + 9);
  std::string restLower = lower.substr(at + 9);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t sep = restLower.find("&#10;", start);
    std::string piece = rest.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (sep == std::string::npos) break;
    start = sep + 5;
  }
  if (pieces.size() > 1) return pieces[0];
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  return joined;
}

// Region codes compared as whole numbers of the comma-separated list.
bool ListsRegion(const std::string& codes, int32_t region) {
  std::vector<std::string> pieces;
  SplitTrimmedString(codes, ',', pieces);
  for (std::string piece : pieces) {
    piece = TrimString(piece);
    if (!piece.empty() && piece.find_first_not_of("-0123456789") == std::string::npos && atoi(piece.c_str()) == region) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CProtoHelper::ParseGameListXml(const std::string& text, int32_t regionCode, std::string& baseUrl,
                                    std::vector<GameInfo>& games) {
  ui::CMarkup xml;
  if (!xml.LoadFromMem(text.data(), text.size())) return true;
  ui::CMarkupNode root = xml.GetRoot();
  baseUrl = WideToUtf8(root.GetChild(L"base_remote_url").GetValue());
  for (ui::CMarkupNode g = root.GetChild(L"gamelist").GetChild(); g.IsValid(); g = g.GetSibling()) {
    GameInfo game;
    std::string displayBackground;
    for (int i = 0; i < g.GetAttributeCount(); ++i) {
      std::wstring name = NormalisedName(g.GetAttributeName(i));
      std::wstring value = g.GetAttributeValue(i);
      std::string utf8 = WideToUtf8(value);
      if (name == L"id") game.id = LeadingInt(value);
      else if (name == L"title") game.title = value;
      else if (name == L"alias") game.alias = value;
      else if (name == L"game_info") game.game_info = value;
      else if (name == L"game_type") game.game_type = LeadingInt(value);
      else if (name == L"hot") game.hot = LeadingInt(value);
      else if (name == L"is_free") game.is_free = LeadingInt(value);
      else if (name == L"include_region_codes") {
        game.region_code = LeadingInt(value);
        game.include_region_codes = utf8;
      } else if (name == L"is_download_game") game.is_download_game = LeadingInt(value);
      else if (name == L"is_hide_bandwidth") game.is_hide_bandwidth = LeadingInt(value);
      else if (name == L"is_privilege") game.is_privilege = LeadingInt(value);
      else if (name == L"download_type") game.download_type = LeadingInt(value);
      else if (name == L"game_label") game.game_label = value;
      else if (name == L"small_image") {
        if (!utf8.empty()) game.small_image = baseUrl + utf8;
      } else if (name == L"background_image") {
        if (!utf8.empty()) {
          game.background_image = baseUrl + utf8;
          game.text21 = baseUrl + utf8;  // the plain copy
        }
      } else if (name == L"game_cover_image") {
        if (!utf8.empty()) game.game_cover_image = baseUrl + utf8;
      } else if (name == L"small_image_md5") game.small_image_md5 = utf8;
      else if (name == L"large_image_md5") game.large_image_md5 = utf8;
      else if (name == L"background_image_md5") game.background_image_md5 = utf8;
      else if (name == L"client_launch_config") {
        game.client_launch_config = utf8;
        game.text30 = LaunchAddress(utf8);
      } else if (name == L"acc_succ_hint") game.acc_succ_hint = value;
    }
    if (!game.game_cover_image.empty()) game.background_image = game.game_cover_image;
    if (!ListsRegion(game.include_region_codes, regionCode)) continue;
    for (ui::CMarkupNode a = g.GetChild(); a.IsValid(); a = a.GetSibling()) {
      GameAreaInfo area;
      for (int i = 0; i < a.GetAttributeCount(); ++i) {
        std::wstring name = NormalisedName(a.GetAttributeName(i));
        std::wstring value = a.GetAttributeValue(i);
        std::string utf8 = WideToUtf8(value);
        if (name == L"area_id") area.area_id = LeadingInt(value);
        else if (name == L"title") area.title = value;
        else if (name == L"is_lock_area") area.is_lock_area = LeadingInt(value);
        else if (name == L"download_type") area.download_type = LeadingInt(value);
        else if (name == L"area_image") {
          if (!utf8.empty()) area.area_image = baseUrl + utf8;
        } else if (name == L"remark") area.remark = value;
        else if (name == L"area_image_md5") area.area_image_md5 = utf8;
        else if (name == L"game_area_device_demand") area.game_area_device_demand = value;
        else if (name == L"include_region_codes") area.include_region_codes = value;
        else if (name == L"game_area_explain_id") area.game_area_explain_id = LeadingInt(value);
      }
      if (area.area_id != 0 && ListsRegion(WideToUtf8(area.include_region_codes), regionCode)) game.areas.push_back(area);
    }
    games.push_back(game);
  }
  return true;
}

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
  std::string text = Json::writeString(writer, root) + "\n";
  if (text.empty()) return false;
  out = text;
  return true;
}

bool CProtoHelper::ParseGameRegPaths(int32_t gameId, const std::string& text, std::string& out) {
  Json::Value root;
  if (!ParseJson(text, root)) return false;
  if (!root.isArray()) return true;
  for (const Json::Value& entry : root) {
    if (!entry.isObject() || JsonToInt(entry["game_id"]) != gameId) continue;
    const Json::Value& info = entry["info"];
    std::string local = info.isObject() ? JsonToString(info["reg_loaclpath"]) : std::string();
    if (local.empty()) {
      out.clear();
      return true;
    }
    std::string relative = info.isObject() ? JsonToString(info["reg_relativepath"]) : std::string();
    out = local + "\\" + relative;
    return true;
  }
  return true;
}

bool CProtoHelper::ParseGameListJson(const std::string& text, STGamePage& page) { return false; }

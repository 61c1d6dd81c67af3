// The sign-in operations, the settings requests and card renewal: coded API calls.
#include <json/json.h>
#include <windows.h>

#include <ctime>
#include <memory>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/sealedtext.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kLog[] = L"log\\Logic.log";

// Compact JSON with a final line feed, members in name order.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value) + "\n";
}

// The last membership reply, kept in "UptadeTime.txt" with the member's mobile number and
// birthday sealed; a reply that does not parse is not kept.
void WriteMembershipReply(const std::string& json) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject()) return;
  if (root.isMember("data")) SealJsonMembers(root["data"], {"mobile_num", "user_birthday"});
  JsonTextsToUtf8(root);
  CDBHelper::WriteFile(Compact(root), L"UptadeTime.txt");
}

std::string CodedBody(const Json::Value& value) {
  std::string coded;
  CProtoHelper::EncodeBody(Compact(value), coded);
  return coded;
}

void Post(int32_t id, int32_t lParam = 0) {
  EvnData evn;
  evn.id = id;
  evn.LParam = lParam;
  CDataCenter::GetInstance()->PostEvent(evn);
}

void SwitchApiHost() { CDataCenter::GetInstance()->m_apiHostSelection.SwitchHost(); }

const char kToolSettingKeys[] =
    "user_time_color_value,free_download_time,pause_time_region,client_rank_price_id,invite_switch,is_off_identity,"
    "identity_time_range,identity_continued_time,identity_anti_addiction,shoolnet_updatetime,"
    "is_off_index_activity_popue";
const char kCustomerKeys[] =
    "customer_submit_time_range,customer_type,customer_link,customer_link_time_range,customer_toast_message";

}  // namespace

bool CLogicHelper::SignInRefused(int32_t code) {
  return code == 400006 || code == 400007 || code == 400334 || code == 400816;
}

int32_t CLogicHelper::GetWebToken(std::string token) {
  int32_t code = -1;
  KLOG_INFO(kLog) << "CLogicHelper::GetWebToken  --->";
  Json::Value body;
  body["account_token"] = token;
  std::string reply;
  if (PostCoded("CLogicHelper::GetWebToken", "client/sso", CodedBody(body), reply)) {
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    STWebToken record;
    if (!CProtoHelper::ParseWebToken(json, record)) {
      KLOG_ERROR(kLog) << "CLogicHelper::GetWebToken  PraseBase  error.";
    } else {
      CDataCenter* dc = CDataCenter::GetInstance();
      {
        std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
        dc->m_userMgr.m_webToken = record.account_token;
      }
      KLOG_INFO(kLog) << "CLogicHelper::GetWebToken  nCode==" << record.code;
      code = record.code;
      if (record.code == 0 && !record.account_token.empty()) {
        Post(EVN_ACCOUNT_PAGES_RELOAD);
      } else if (record.code == 400006 || record.code == 400007) {
        Post(EVN_LOGOUT);
      } else if (record.code == 400334) {
        Post(EVN_LOGIN_ELSEWHERE);
      } else if (record.code == 400816) {
        Post(EVN_LOGIN_EXPIRED);
      } else {
        // The token itself never reaches the log: its length tells whether one came.
        KLOG_ERROR(kLog) << "CLogicHelper::GetWebToken  nCode =. " << record.code << "   token length="
                         << record.account_token.size();
      }
    }
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetWebToken  <---";
  return code;
}

void CLogicHelper::GetUpdateTime(std::string token) {
  Json::Value body;
  body["account_token"] = token;
  std::string reply;
  if (!PostCoded("CLogicHelper::GetUpdateTime", "client/updatetime", CodedBody(body), reply)) return;
  std::string json;
  CProtoHelper::DecodeBody(reply, json);
  WriteMembershipReply(json);
  CDataCenter* dc = CDataCenter::GetInstance();
  STExpiredTime record;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    record = dc->m_userSession.m_expiredTime;
  }
  if (!CProtoHelper::ParseExpiredTime(json, record)) return;
  // The seconds left are stored with the monotonic time of the reply, so the countdown shown
  // later is the stored value minus what has elapsed since.
  record.reply_tick_ms = GetTickCount64();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    dc->m_userSession.m_expiredTime = record;
  }
  std::string timeText;
  bool haveTime = false;
  {
    std::string url = WideToUtf8(CurrentApiBase()) + "tools/system_time";
    std::string timeReply;
    if (HttpGet(url, &timeReply, 20) == 0) {
      Json::CharReaderBuilder builder;
      Json::Value root;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (reader->parse(timeReply.data(), timeReply.data() + timeReply.size(), &root, &errors) && root.isObject() &&
          (root["data"].isObject() || root["data"].isNull())) {
        timeText = root["data"].isObject() ? JsonToString(root["data"]["time"]) : std::string();
        haveTime = true;
      }
    }
  }
  int64_t serverTime = haveTime ? ParseDateTime(timeText) : kParseDateTimeFailed;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    CUserMgr& user = dc->m_userMgr;
    // A time text that does not read leaves the server time as it was.
    if (serverTime != kParseDateTimeFailed) user.m_serverTime = static_cast<int32_t>(serverTime);
    user.m_remainTime = record.expired_time_stamp > 0 ? static_cast<int32_t>(record.expired_time_stamp) : 0;
    user.m_experienceExpiry = record.experience_expiry_time;
    user.m_brealnameauth = record.is_auth_identity;
    user.m_birthday = record.user_birthday;
  }
  Post(EVN_USERINFO_UPDATE);
}

void CLogicHelper::GetQrCodeUrl() {
  KLOG_INFO(kLog) << "CLogicHelper::GetQrCodeUrl  --->";
  std::string timeText;
  if (GetSysTime(timeText) != 0) {
    KLOG_ERROR(kLog) << "CLogicHelper::GetQrCodeUrl  GetSysTime error";
    return;
  }
  KLOG_ERROR(kLog) << "CLogicHelper::GetQrCodeUrl  GetSysTime" << timeText;
  Json::Value body;
  body["request_time"] = timeText;
  std::string header = "User-Agent: RequestTime/" + timeText;
  std::string reply;
  if (PostCoded("CLogicHelper::GetQrCodeUrl", "client/login/qrcode/url", CodedBody(body), reply, &header)) {
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    // The reply carries the login ticket: only its length is logged.
    KLOG_INFO(kLog) << "CLogicHelper::GetQrCodeUrl  ssResponse length=" << json.size();
    STQrCodrUrl record;
    if (!CProtoHelper::ParseQrCodeUrl(json, record)) {
      KLOG_ERROR(kLog) << "CLogicHelper::PraseBase    error.";
    } else {
      CDataCenter* dc = CDataCenter::GetInstance();
      {
        std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
        dc->m_userMgr.m_qrCode = record;
      }
      Post(EVN_QRCODE_READY);
      KLOG_INFO(kLog) << "CLogicHelper::GetQrCodeUrl  m_qr length=" << record.qrcode.size();
    }
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetQrCodeUrl  <---";
}

void CLogicHelper::DownloadUserAvatar(std::wstring url, std::wstring path) {
  if (url.find(L"http") == std::wstring::npos) url = L"http:" + url;
  // A failed download posts nothing: the old avatar file, if any, stays as it was.
  if (DownLoadFile(WideToUtf8(url), path, GetTransferSettings().pictureMaxBytes)) {
    Post(EVN_AVATAR_READY);
  } else {
    KLOG_ERROR(kLog) << "CLogicHelper::DownloadUserAvatar   error.";
  }
}

void CLogicHelper::GetToolSetting(CDataCenter* dc) {
  if (dc == nullptr) dc = CDataCenter::GetInstance();
  // One request at a time: the UI thread, the start-up batch and the Proto thread may all ask
  // at once; who waited finds the first one's answer.
  std::lock_guard<std::mutex> single(dc->m_toolSettingLock);
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    if (dc->m_bToolSettingFetched && dc->m_userSession.m_toolSetting.code == 0) return;
  }
  std::string url = WideToGbk(CurrentApiBase()) + "client/setting";
  Json::Value body;
  body["key_name"] = kToolSettingKeys;
  std::string coded = CodedBody(body);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string reply;
    if (HttpPostJson(url, &reply, coded, 30) != 0 || reply.empty()) continue;
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    CDBHelper::WriteFile(json, L"toolsetting,txt");
    STToolSetting record;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      record = dc->m_userSession.m_toolSetting;
    }
    if (CProtoHelper::ToolSettingInfo(json, record)) {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      dc->m_userSession.m_toolSetting = record;
      dc->m_bToolSettingFetched = true;
      return;
    }
  }
}

int CLogicHelper::GetProblemType() {
  KLOG_INFO(kLog) << "CLogicHelper::GetProblemType  --->";
  Json::Value body;
  body["key_name"] = kCustomerKeys;
  std::string coded = CodedBody(body);
  int result = -1;
  CDataCenter* dc = CDataCenter::GetInstance();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string url = WideToGbk(CurrentApiBase()) + "/client/setting";
    std::string reply;
    if (HttpPostJson(url, &reply, coded, attempt) != 0 || reply.empty()) {
      KLOG_ERROR(kLog) << "CLogicHelper::GetProblemType  net error.";
      continue;
    }
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    ProblemTypeSetting record;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      record = dc->m_customerSetting;
    }
    bool ok = CProtoHelper::ProblemTypeInfo(json, record);
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
      dc->m_customerSetting = record;
    }
    if (ok) {
      result = 0;
      break;
    }
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetProblemType  <---";
  return result;
}

int CLogicHelper::GetCheckRebuy() {
  KLOG_INFO(kLog) << "CLogicHelper::GetCheckRebuy  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  CUserMgr user = dc->GetUserCopy();
  Json::Value body;
  body["account_token"] = user.m_token;
  body["client_version"] = WideToUtf8(dc->m_clientConfig.m_strClientVersion);
  std::string coded = CodedBody(body);
  int result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string url = WideToGbk(CurrentApiBase()) + "client/user/check_card_rebuy";
    std::string reply;
    if (HttpPostJson(url, &reply, coded, attempt) != 0 || reply.empty()) {
      KLOG_ERROR(kLog) << "CLogicHelper::GetCheckRebuy  net error.";
      Post(EVN_REBUY_STATE, 0);
      SwitchApiHost();
      KLOG_ERROR(kLog) << "CLogicHelper::GetCardRebuy  net error.";
      continue;
    }
    result = 0;
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    bool parsed;
    CUserMgr state;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
      parsed = CProtoHelper::CardRebuyInfo(json, dc->m_userMgr);
      state = dc->m_userMgr;
    }
    if (!parsed) {
      Post(EVN_REBUY_STATE, 0);
      break;
    }
    CDBHelper::WriteFile(json, L"CardRebuy");
    KLOG_INFO(kLog) << "CLogicHelper::GetCardRebuy   " << state.m_rebuyExpireTime << "   rebuy_log_id "
                    << state.rebuy_log_id;
    int64_t now = static_cast<int64_t>(time(nullptr));
    // A closing time that does not read counts as passed: the entry stays hidden.
    int64_t closing = ParseDateTime(WideToGbk(state.m_rebuyExpireTime));
    int32_t open = 0;
    if (closing != kParseDateTimeFailed && now < closing) {
      open = 1;
    } else {
      KLOG_ERROR(kLog) << "CLogicHelper::GetCardRebuy cur_time:" << now << "  expire_time:" << closing;
    }
    Post(EVN_REBUY_STATE, open);
    break;
  }
  KLOG_INFO(kLog) << "CLogicHelper::GetCheckRebuy  <---";
  if (result == -1) SwitchApiHost();
  return result;
}

int CLogicHelper::UpdateCardRebuy() {
  KLOG_INFO(kLog) << "CLogicHelper::UpdateRebuy  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  CUserMgr user = dc->GetUserCopy();
  Json::Value body;
  body["account_token"] = user.m_token;
  body["rebuy_log_id"] = user.rebuy_log_id;
  std::string coded = CodedBody(body);
  int result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string url = WideToGbk(CurrentApiBase()) + "client/user/update_card_rebuy";
    // The coded body carries the token: only its length is logged.
    KLOG_INFO(kLog) << "CLogicHelper::UpdateCardRebuy body length=" << coded.size();
    std::string reply;
    if (HttpPostJson(url, &reply, coded, attempt) != 0 || reply.empty()) continue;
    std::string json;
    CProtoHelper::DecodeBody(reply, json);
    Post(EVN_REBUY_STATE, 0);
    result = 0;
    break;
  }
  if (result == -1) SwitchApiHost();
  KLOG_INFO(kLog) << "CLogicHelper::UpdateCardRebuy  <---";
  return result;
}

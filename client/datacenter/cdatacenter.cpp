#include "datacenter/cdatacenter.h"

#include <new>

#include "datacenter/clogichelper.h"
#include "datacenter/threadpost.h"

namespace {
CDataCenter* g_dataCenter = nullptr;
std::once_flag g_dataCenterOnce;
}  // namespace

CDataCenter* CDataCenter::GetInstance() {
  // The entry function makes the first call before any other thread exists; call_once keeps
  // the get-or-create sound even when that order is not kept (tests).
  std::call_once(g_dataCenterOnce, [] { g_dataCenter = new CDataCenter(); });
  return g_dataCenter;
}

void CDataCenter::PostEvent(EvnData evn) {
  if (m_pEvnCallBack.load() == nullptr) {
    FreeEvnText(evn);
    return;
  }
  dc::PostEvnToUi(evn, [] { return CDataCenter::GetInstance()->m_pEvnCallBack.load(); });
}

CUserMgr CDataCenter::GetUserCopy() {
  std::lock_guard<std::recursive_mutex> lock(m_userLock);
  return m_userMgr;
}

void CDataCenter::ResetServiceStateForTest() {
  m_bToolSettingFetched = false;
  m_bGameRefreshGate = 0;
  CLogicHelper::ResetForTest();
}

void CDataCenter::SetNodeId(int32_t shownId, int32_t engineId) {
  std::lock_guard<std::mutex> lock(m_nodeIdLock);
  m_mapNodeId[shownId] = engineId;
}

bool CDataCenter::FindNodeId(int32_t shownId, int32_t& engineId) {
  std::lock_guard<std::mutex> lock(m_nodeIdLock);
  auto it = m_mapNodeId.find(shownId);
  if (it == m_mapNodeId.end()) return false;
  engineId = it->second;
  return true;
}

void CDataCenter::ClearNodeIds() {
  std::lock_guard<std::mutex> lock(m_nodeIdLock);
  m_mapNodeId.clear();
}

void CDataCenter::LoadLocalData() {
  CLogicHelper::LoadGeoIP();
  m_clientConfig.Load();
  CLogicHelper::GetGameLibrary();
  CLogicHelper::GetToolSetting(this);
  std::wstring path = m_userSession.GetDataRoot() + L"datacenter\\user.info";
  std::string token;
  {
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    m_userMgr.init(path);
    if (m_userMgr.m_bLogin) token = m_userMgr.m_token;
  }
  if (!token.empty()) {
    CLogicHelper::GetUpdateTime(token);
    bool bound;
    {
      std::lock_guard<std::recursive_mutex> lock(m_userSession.m_lock);
      bound = !m_userSession.m_expiredTime.mobile_num.empty();
    }
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    m_userMgr.is_bind = bound ? 1 : 0;
  }
}

#include "acc/ccurrentaccpane.h"

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"

void CCurrentAccPane::OnNetQualityTick() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnNetQualityTick"; }
void CCurrentAccPane::ShowAdvertise() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::ShowAdvertise"; }
void CCurrentAccPane::OnEnginAccRes(int code) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnEnginAccRes " << code;
}
void CCurrentAccPane::OnAccModeChanged(int mode) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnAccModeChanged " << mode;
}

void CCurrentAccPane::StopAcc() {
  m_accState = 0;
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccPane::StopAcc";
  PostTask(THREAD_ENGIN, [] { CDataCenter::GetInstance()->m_engineLogicHelper.StopAcc(); });
}

void CCurrentAccPane::ShowGame(const GameInfo& game) { m_shownGameId = game.id; }

void CCurrentAccPane::SetGameSvrMode(int32_t serverId, int32_t mode) {
  if (mode == 1) CLogicHelper::SetGameSvrMode(m_gameId, serverId);
  else if (mode == 0) CLogicHelper::RemoveGameSvrMode(m_gameId, serverId);
}

void CCurrentAccPane::SetSelectAttribute(const SelectAttribute& attr) {
  if (attr.id < 0) return;
  m_lastAttribute = attr;
}

#include "acc/ccurrentaccpane.h"

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"

void CCurrentAccPane::OnNetQualityTick() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnNetQualityTick"; }
void CCurrentAccPane::ShowAdvertise() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::ShowAdvertise"; }
void CCurrentAccPane::OnEnginAccRes(int code) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnEnginAccRes " << code;
}
void CCurrentAccPane::OnAccModeChanged(int mode) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnAccModeChanged " << mode;
}

void CCurrentAccPane::StopAcc() {
  m_AccState = 0;
  PostTask(THREAD_ENGIN, [] { CDataCenter::GetInstance()->m_engineLogicHelper.StopAcc(); });
}

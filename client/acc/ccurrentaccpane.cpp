#include "acc/ccurrentaccpane.h"

#include "base/logger.h"

void CCurrentAccPane::OnNetQualityTick() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnNetQualityTick"; }
void CCurrentAccPane::ShowAdvertise() { KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::ShowAdvertise"; }
void CCurrentAccPane::OnEnginAccRes(int code) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnEnginAccRes " << code;
}
void CCurrentAccPane::OnAccModeChanged(int mode) {
  KLOG_DEBUG(L"log\\umain.log") << L"CCurrentAccPane::OnAccModeChanged " << mode;
}

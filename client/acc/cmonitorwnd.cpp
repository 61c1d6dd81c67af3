#include "acc/cmonitorwnd.h"

#include "base/logger.h"

CMonitorWnd::CMonitorWnd(HWND owner) : m_owner(owner) { m_strClassName = L"uiMonitor"; }

void CMonitorWnd::InitWindow() { m_pLog = dynamic_cast<ui::RichEdit*>(FindControl(L"monitor_log")); }

bool CMonitorWnd::CreateWnd() {
  if (!Create(m_owner, L"uiMonitor", 0xCE0000, 0)) return false;
  CenterWindow();
  return true;
}

void CMonitorWnd::OnNetQualityTick() { KLOG_DEBUG(L"log\\umain.log") << L"CMonitorWnd::OnNetQualityTick"; }

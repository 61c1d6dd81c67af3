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
void CMonitorWnd::ResetDisplay() { ClearSamples(); }
void CMonitorWnd::ClearSamples() {
  m_Samples20.clear();
  m_Samples100.clear();
  m_Samples200.clear();
}

void CMonitorWnd::PrimeStart(const std::wstring& game, const std::wstring& line) {
  if (auto* l = dynamic_cast<ui::Label*>(FindControl(L"accgamename"))) l->SetText(game);
  if (auto* l = dynamic_cast<ui::Label*>(FindControl(L"currentnode"))) l->SetText(line);
  ClearSamples();
}

void CMonitorWnd::ShowMonitor() {
  if (!GetHWND()) return;
  CenterWindow();
  ShowModalFake(m_owner);
}

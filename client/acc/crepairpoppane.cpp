#include "acc/crepairpoppane.h"

#include <windows.h>

#include "base/logger.h"
#include "base/thread_id.h"

#define POP_LOG KLOG_INFO(L"log\\umain.log")

namespace {
constexpr int kPopupOffsetX = 400;
constexpr int kPopupOffsetY = 250;
}  // namespace

CRepairPopPane::CRepairPopPane(HWND owner) : m_owner(owner) { m_strClassName = L"uiRepair"; }

LRESULT CRepairPopPane::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  // Switching to another program ends the notice.
  if (msg == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE && GetHWND() && !IsClosing()) Close(IDCANCEL);
  if (msg == WM_CLOSE) POP_LOG << L"CRepairPopPane: OnClose";
  return UIWndBase::HandleMessage(msg, wp, lp);
}

void CRepairPopPane::Close(UINT code) {
  POP_LOG << L"CRepairPopPane: Close" << L"---" << (int)code;
  UIWndBase::Close(code);
}

bool CRepairPopPane::CreateRepairWnd() {
  POP_LOG << L"CRepairPopPane: CreateRepairWnd";
  if (!Create(m_owner, L"uiRepair", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0)) return false;
  ui::UiRect base = ui::Screen::GetWorkArea();
  ui::Window* owner = ui::Window::FromHWND(m_owner);
  if (owner && !owner->IsMinimized()) base = owner->GetWindowRect();
  ui::UiRect rc = GetWindowRect();
  int w = rc.GetWidth(), h = rc.GetHeight();
  rc.left = base.left + kPopupOffsetX;
  rc.top = base.top + kPopupOffsetY;
  rc.right = rc.left + w;
  rc.bottom = rc.top + h;
  SetPos(rc, false, SWP_NOSIZE | SWP_NOZORDER);
  ShowModalFake(m_owner);
  CreatePane(L"qzf\\mainpopdialog_xml\\repair_tips.xml");
  return true;
}

bool CRepairPopPane::CreatePane(const std::wstring& skin_file) {
  POP_LOG << L"CRepairPopPane: create pane" << skin_file;
  auto* holder = dynamic_cast<ui::Box*>(FindControl(L"repair_tool_vb"));
  ui::Box* content = CreateBoxFromXml(skin_file);
  if (!content || !holder) {
    delete content;
    POP_LOG << L"ret:" << skin_file << L" fail";
    return false;
  }
  holder->Add(content);
  FindChildElement(content);
  POP_LOG << L"ret:" << skin_file << L" successful";
  return true;
}

void CRepairPopPane::FindChildElement(ui::Box* content) {
  POP_LOG << L"CRepairPopPane: FindChildElement";
  m_pHb = dynamic_cast<ui::Box*>(content->FindSubControl(L"repair_hb"));
  m_pSuccessHb = dynamic_cast<ui::Box*>(content->FindSubControl(L"repair_success_hb"));
  m_pLb = dynamic_cast<ui::Label*>(content->FindSubControl(L"repair_lb"));
  m_pSuccessLb = dynamic_cast<ui::Label*>(content->FindSubControl(L"repair_success_lb"));
  m_pSuccessIcon = content->FindSubControl(L"repair_success_icon");
  m_pFailIcon = content->FindSubControl(L"repair_fail_icon");
}

bool CRepairPopPane::SetRepair(bool keep_open, bool repairing, const std::wstring& text) {
  POP_LOG << L"CRepairPopPane: SetRepair" << (int)keep_open << (int)repairing << text;
  if (ui::Label* l = repairing ? m_pLb : m_pSuccessLb) l->SetText(text);
  if (m_pHb) m_pHb->SetVisible(repairing);
  if (m_pSuccessHb) m_pSuccessHb->SetVisible(!repairing);
  if (keep_open) return false;
  Close(IDOK);
  return true;
}

void CRepairPopPane::StartRepairShow(const std::wstring& repairing_text, const std::wstring& success_text) {
  m_successText = success_text;
  SetRepair(true, true, repairing_text);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { OnRepairTimer(); }), min_repair_show_ms);
}

void CRepairPopPane::OnRepairTimer() {
  POP_LOG << L"CSetMenuPane onTime.";
  m_timeUp = true;
  ShowOutcome();
}

void CRepairPopPane::OnRepairDone(int result) {
  m_done = true;
  m_result = result;
  ShowOutcome();
}

void CRepairPopPane::ShowOutcome() {
  // "Repaired" is said only once the engine's repair has answered, and only when it succeeded.
  if (!m_timeUp || !m_done || m_outcomeShown) return;
  m_outcomeShown = true;
  const bool repaired = m_result >= 0;
  // The outcome line shows the picture of what happened: the tick only for a repair that worked.
  if (m_pSuccessIcon) m_pSuccessIcon->SetVisible(repaired);
  if (m_pFailIcon) m_pFailIcon->SetVisible(!repaired);
  SetRepair(true, false, repaired ? m_successText : failure_text);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    if (HWND h = GetHWND()) {
      ::ShowWindow(h, SW_SHOW);
      SetForegroundWindow(h);
    }
    Close(IDOK);
    POP_LOG << L"CSetMenuPane onTime exit";
  }), result_show_ms);
}

#include "ui/caboutwnd.h"

#include <windows.h>

#include "base/logger.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "support/config.h"
#include "base/outsidelinks.h"

std::wstring RunningFileVersion() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring version = L"0.0.0.0";
  GetFileVersionString(path, version);
  return version;
}

// ------------------------------------------------------------------ about

CAboutWnd::CAboutWnd(HWND owner) : m_hOwner(owner) { m_strClassName = L"uiAbout"; }

void CAboutWnd::ShowAboutWnd() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  CenterWindow();
  ShowModalFake(m_hOwner);
  if (ui::Control* c = FindControl(L"gw_url"))
    c->AttachButtonDown(ToWeakCallback([this](ui::EventArgs*) {
      PostOpenWebLink(this, WebSiteUrl(), SW_SHOWNORMAL);
      return true;
    }));
  if (ui::Control* c = FindControl(L"user_url"))
    c->AttachButtonDown(ToWeakCallback([this](ui::EventArgs*) {
      PostOpenWebLink(this, UserAgreementUrl(), SW_SHOWNORMAL);
      return true;
    }));
}

void CAboutWnd::InitWindow() {
  if (auto* ver = dynamic_cast<ui::Label*>(FindControl(L"label_ver"))) ver->SetText(RunningFileVersion());
}

LRESULT CAboutWnd::FilterMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = false;
  if (msg == WM_KILLFOCUS && IsWindowVisible()) {
    KLOG_INFO(L"log\\umain.log") << L"CAboutWnd OnKillFocus";
    ShowWindow(false, false);
    // Hidden, the dialog can no longer give its owner back: do it now.
    if (ui::Window* o = ui::Window::FromHWND(m_hOwner)) o->EnableWindow(true);
  }
  return 0;
}

// ------------------------------------------------------------------ exit

CExitWnd::CExitWnd(HWND owner) : m_hOwner(owner) { m_strClassName = L"uiExit"; }

void CExitWnd::ShowExitWnd() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  CenterWindow();
  ShowWindow(true, true);
  if (ui::Control* yes = FindControl(L"yes"))
    yes->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return GetExit(a); }));
}

void CExitWnd::LoadOptions() {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  if (auto* o = dynamic_cast<ui::Option*>(FindControl(info.close_min ? L"exit_close_min" : L"exit_close_quit")))
    o->Selected(true, false);
  if (auto* c = dynamic_cast<ui::CheckBox*>(FindControl(L"notwarn"))) c->Selected(info.close_warn != 0, false);
}

bool CExitWnd::GetWarn() {
  KLOG_INFO(L"log\\umain.log") << L"CExitWnd GetWarn ";
  auto* c = dynamic_cast<ui::CheckBox*>(FindControl(L"notwarn"));
  return c && c->IsSelected();
}

bool CExitWnd::GetExit(ui::EventArgs*) {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  KLOG_INFO(L"log\\umain.log") << L"CExitWnd GetExit ";
  auto* min = dynamic_cast<ui::Option*>(FindControl(L"exit_close_min"));
  // The record is written before the main window may close: the exit path must find it saved.
  info.close_warn = GetWarn() ? 1 : 0;
  ui::Window* main = ui::Window::FromHWND(m_hOwner);
  if (min && min->IsSelected()) {
    info.close_min = 1;
    info.close_quit = 0;
    CDataCenter::GetInstance()->m_clientConfig.SetSettingInfo(info);
    ShowWindow(false, false);
    if (main) main->ShowWindow(false, false);
  } else if (min) {
    info.close_min = 0;
    info.close_quit = 1;
    CDataCenter::GetInstance()->m_clientConfig.SetSettingInfo(info);
    ShowWindow(false, false);
    if (main) main->Close(0);
  } else {
    CDataCenter::GetInstance()->m_clientConfig.SetSettingInfo(info);
  }
  return true;
}

// ------------------------------------------------------------------ game report

CGameReportWnd::CGameReportWnd(HWND owner, IPromptHost* prompt) : m_hOwner(owner), m_prompt(prompt) {
  m_strClassName = L"uiGameReport";
}

void CGameReportWnd::ShowReportWnd() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  ui::UiRect base = ui::Screen::GetWorkArea();
  if (ui::Window* o = ui::Window::FromHWND(m_hOwner); o && !o->IsMinimized()) base = o->GetWindowRect();
  ui::UiRect r = GetWindowRect();
  SetPos(ui::UiRect(base.left + 302, base.top + 153, base.left + 302 + r.GetWidth(), base.top + 153 + r.GetHeight()), false,
         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowModalFake(m_hOwner);
  for (const wchar_t* name : {L"report_vb", L"report_finsh_vb", L"game_demand_vb", L"advise_vb"})
    if (ui::Control* c = FindControl(name)) m_panes.push_back(c);
  for (const wchar_t* name : {L"advise_edit", L"game_name_edit"})
    if (auto* e = FindControl(name)) e->SetAttribute(L"normaltextcolor", L"white");
  for (const wchar_t* name : {L"gameacc_option", L"gamedown_option", L"advise_option"})
    if (ui::Control* c = FindControl(name))
      c->AttachSelect(ToWeakCallback([this](ui::EventArgs* a) { return OnOpitonSelect(a); }));
  for (const wchar_t* name : {L"report_ok_btn", L"report_cancel_btn"})
    if (ui::Control* c = FindControl(name))
      c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnReportButton(a); }));
}

void CGameReportWnd::ShowWarning(const wchar_t* shown) {
  for (const wchar_t* name : {L"game_name_none_lb", L"advise_none_lb"})
    if (ui::Control* c = FindControl(name)) c->SetVisible(shown && std::wstring(shown) == name);
}

bool CGameReportWnd::OnOpitonSelect(ui::EventArgs* args) {
  const std::wstring name = args->pSender ? args->pSender->GetName() : L"";
  KLOG_INFO(L"log\\umain.log") << L"CGameReportWnd OnOpitonSelect" << L"---" << name;
  ShowWarning(nullptr);
  if (name == L"gameacc_option") {
    SetReportDefaultPane();
    m_kind = 0;
  } else if (name == L"gamedown_option") {
    ShowOption(FindControl(L"game_demand_vb"));
    m_kind = 1;
  } else if (name == L"advise_option") {
    ShowOption(FindControl(L"advise_vb"));
    m_kind = 2;
  }
  return true;
}

void CGameReportWnd::ShowOption(ui::Control* pane) {
  KLOG_INFO(L"log\\umain.log") << L"CGameReportWnd ShowOption vParent";
  for (ui::Control* p : m_panes) p->SetVisible(p == pane);
}

void CGameReportWnd::SetReportDefaultPane() {
  KLOG_INFO(L"log\\umain.log") << L"CGameReportWnd SetReportDefaultPane .";
  for (ui::Control* p : m_panes) {
    const std::wstring& n = p->GetName();
    if (n == L"report_vb" || n == L"game_demand_vb") p->SetVisible(true);
    else p->SetVisible(false);
  }
  if (auto* o = dynamic_cast<ui::Option*>(FindControl(L"gameacc_option"))) o->Selected(true, false);
}

bool CGameReportWnd::OnReportButton(ui::EventArgs* args) {
  const std::wstring name = args->pSender ? args->pSender->GetName() : L"";
  if (name == L"report_ok_btn") {
    ui::Control* edit = FindControl(m_kind == 2 ? L"advise_edit" : L"game_name_edit");
    std::wstring text;
    if (auto* re = dynamic_cast<ui::RichEdit*>(edit)) text = re->GetText();
    if (text.empty()) {
      ShowWarning(m_kind == 2 ? L"advise_none_lb" : L"game_name_none_lb");
      return true;
    }
    CDataCenter::GetInstance()->m_engineLogicHelper.ReportGame(m_kind, text);
    if (m_prompt) m_prompt->ShowSuccessToast(L"上报成功", L"我们将在3个工作日内进行添加");
    KLOG_INFO(L"log\\umain.log") << L"CGameReportWnd SetReportDefaultPane nOk" << L"---" << 0;
    Close(0);
  } else if (name == L"report_cancel_btn") {
    SetReportDefaultPane();
    ShowWarning(nullptr);
    Close(0);
  }
  return true;
}

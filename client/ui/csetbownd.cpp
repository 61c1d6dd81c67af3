#include "ui/csetbownd.h"

#include <windows.h>
#include <shellapi.h>

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "ui/controls.h"
#include "win32/shell.h"

std::wstring StartupLinkPath() {
  wchar_t folder[MAX_PATH] = {0};
  SHGetFolderPathW(nullptr, CSIDL_STARTUP | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder);
  wchar_t exe[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring name = GetFileNameOfPathW(exe);
  if (name.size() >= 3) name = name.substr(0, name.size() - 3) + L"lnk";
  return std::wstring(folder) + L"\\" + name;
}

CSet_BoWnd::CSet_BoWnd() = default;

CSet_BoWnd* CSet_BoWnd::Open(HWND owner, const AccHosts& hosts) {
  auto* wnd = new CSet_BoWnd();
  wnd->m_hosts = hosts;
  wnd->Create(owner, L"standalone set window", 0x00CE0000, 0, true, ui::UiRect());
  if (!wnd->GetHWND()) return nullptr;
  wnd->SetRoundCorner(5, 5);
  wnd->CenterWindow();
  wnd->ShowModalFake(owner);
  wnd->m_hOwner = owner;
  wnd->LoadSettings();
  wnd->ShowWindow(true, true);
  wnd->m_bShown = true;
  return wnd;
}

ui::Control* CSet_BoWnd::InPage(ui::Control* page, const std::wstring& name) {
  return page ? page->FindSubControl(name) : nullptr;
}

void CSet_BoWnd::Select(const std::wstring& name, bool selected) {
  ui::Control* c = FindControl(name);
  if (auto* o = dynamic_cast<ui::Option*>(c)) o->Selected(selected, false);
  else if (auto* b = dynamic_cast<ui::CheckBox*>(c)) b->Selected(selected, false);
}

bool CSet_BoWnd::IsSelected(const std::wstring& name) {
  ui::Control* c = FindControl(name);
  if (auto* o = dynamic_cast<ui::Option*>(c)) return o->IsSelected();
  if (auto* b = dynamic_cast<ui::CheckBox*>(c)) return b->IsSelected();
  return false;
}

void CSet_BoWnd::InitWindow() {
  m_normalArea = FindControl(L"normalarea");
  m_accArea = FindControl(L"accarea");
  m_downloadArea = FindControl(L"downloadarea");
  m_normalTab = FindControl(L"normalset");
  m_accTab = FindControl(L"accset");
  for (ui::Control* p : {m_normalArea, m_accArea, m_downloadArea})
    if (p) m_pages.push_back(p);
  auto close = ToWeakCallback([this](ui::EventArgs*) {
    CloseWnd();
    return true;
  });
  if (ui::Control* c = FindControl(L"close_btn")) c->AttachClick(close);
  for (ui::Control* page : {m_normalArea, m_accArea})
    if (ui::Control* c = InPage(page, L"cancel")) c->AttachClick(close);
  if (m_normalTab) m_normalTab->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    ShowTab(true);
    return true;
  }));
  if (m_accTab) m_accTab->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    ShowTab(false);
    return true;
  }));
  if (ui::Control* c = InPage(m_normalArea, L"yes")) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    SaveNormalSettings();
    return true;
  }));
  if (ui::Control* c = InPage(m_accArea, L"yes")) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    SaveAccSettings();
    return true;
  }));
}

void CSet_BoWnd::ShowTab(bool normal) {
  ui::Control* chosen = normal ? m_normalTab : m_accTab;
  ui::Control* other = normal ? m_accTab : m_normalTab;
  if (chosen) {
    chosen->SetAttribute(L"normaltextcolor", L"my_color00FFEE");
    chosen->SetAttribute(L"normalimage", L"file='setting/selected.png' source='94,0,188,50' dest='0,0,94,50'");
  }
  if (other) {
    other->SetAttribute(L"normalimage", L"file='setting/selected.png' source='0,0,94,50' dest='0,0,94,50'");
    other->SetAttribute(L"normaltextcolor", L"white1");
  }
  if (m_normalArea) m_normalArea->SetVisible(normal);
  if (m_accArea) m_accArea->SetVisible(!normal);
  if (chosen) chosen->SetState(ui::kControlStatePushed);
  if (other) other->SetState(ui::kControlStateNormal);
}

void CSet_BoWnd::LoadSettings() {
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(m_info);
  Select(L"autostart", m_info.autostart != 0);
  Select(L"close_min", m_info.close_min != 0);
  Select(L"close_quit", m_info.close_quit != 0);
  Select(L"notwarn", m_info.close_warn != 0);
  Select(L"autologin", m_info.auto_login != 0);
  const int m = m_info.accmodel;
  Select(m == 1 ? L"module_1" : m == 2 ? L"module_2" : m == 3 ? L"module_3" : L"module_0", true);
  Select(m_info.transmodel == 1 ? L"compatible_model" : L"fast_model", true);
}

void CSet_BoWnd::CloseWnd() {
  ShowWindow(false, false);
  if (m_closeCallback) m_closeCallback(L"");
  Close(1);
}

void CSet_BoWnd::SaveNormalSettings() {
  const int old_autostart = m_info.autostart;
  m_info.autostart = IsSelected(L"autostart") ? 1 : 0;
  m_info.auto_login = IsSelected(L"autologin") ? 1 : 0;
  if (CDataCenter::GetInstance()->GetUserCopy().m_token.empty()) m_info.auto_login = 0;
  if (old_autostart == 0 && m_info.autostart == 1) {
    wchar_t exe[MAX_PATH] = {0};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    win32::ShellLinkInfo link;
    link.target = exe;
    link.show = 0;
    std::wstring path = StartupLinkPath();
    OutputDebugStringW(path.c_str());
    win32::SaveShellLink(path, link);  // a failure is not reported; the setting is kept
  } else if (old_autostart == 1 && m_info.autostart == 0) {
    DeleteFileW(StartupLinkPath().c_str());
  }
  if (IsSelected(L"close_min")) {
    m_info.close_min = 1;
    m_info.close_quit = 0;
  } else {
    m_info.close_min = 0;
    m_info.close_quit = 1;
  }
  m_info.close_warn = IsSelected(L"notwarn") ? 1 : 0;
  CDataCenter::GetInstance()->m_clientConfig.SetSettingInfo(m_info);
  CloseWnd();
}

void CSet_BoWnd::SaveAccSettings() {
  const int stored = m_info.accmodel;
  int mode = 0;
  const wchar_t* names[] = {L"module_0", L"module_1", L"module_2", L"module_3"};
  const wchar_t* texts[] = {L"模式一", L"模式二", L"模式三", L"模式四"};
  for (int i = 0; i < 4; ++i) {
    if (IsSelected(names[i])) {
      mode = i;
      break;
    }
  }
  m_info.accmodel = mode;
  m_info.transmodel = IsSelected(L"fast_model") ? 0 : 1;
  IAccPageHost* page = m_hosts.page;
  if (mode != stored && page && page->IsAccelerating()) {
    m_info.accmodel = stored;
    if (m_hosts.prompt) m_hosts.prompt->ShowModalPrompt(L"当前加速中，请先停止加速后切换模式！", L"确定");
    Select(stored == 0 ? L"module_0" : L"module_1", true);
    return;
  }
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_clientConfig.SetSettingInfo(m_info);
  PostTask(THREAD_ENGIN, [dc] { dc->m_engineLogicHelper.SetMode(); });
  if (page) page->ApplyAccModel(mode, texts[mode], mode != stored);
  CloseWnd();
}

#include "acc/cmonitorwnd.h"

#include <windows.h>

#include "base/logger.h"
#include "datacenter/cdatacenter.h"

#define MON_LOG KLOG_INFO(L"log\\umain.log")

namespace {
struct LabelDefault {
  const wchar_t* name;
  const wchar_t* text;
};
const LabelDefault kDefaults[] = {{L"totaldelay", L"00"},      {L"totalmissedrate", L"0"},   {L"accgamename", L""},
                                  {L"currentnode", L""},       {L"usernetdelay", L"00ms"},  {L"usermissedrate", L"0%"},
                                  {L"publicnetdelay", L"00ms"}, {L"publicmissedrate", L"0%"}, {L"speciallinedelay", L"00ms"},
                                  {L"specialmissedrate", L"0%"}};
const wchar_t* kTimeButtons[] = {L"oneminute", L"fiveminute", L"tenminute"};
}  // namespace

CMonitorWnd::CMonitorWnd(HWND owner, IPromptHost* prompt) : m_owner(owner), m_prompt(prompt) { m_strClassName = L"uiMonitor"; }

void CMonitorWnd::InitWindow() {
  MON_LOG << L"CMonitorWnd AddChildXml ";
  m_pNet = CreateToShow(L"acc_net_vb", L"qzf\\monitor\\monitor_net.xml");
  m_pLogPanel = CreateToShow(L"acc_net_vb", L"qzf\\monitor\\monitor_log.xml");
  FindElement();
  BindDetail();
}

ui::Box* CMonitorWnd::CreateToShow(const std::wstring& box_name, const std::wstring& skin) {
  MON_LOG << L"CMonitorWnd CreateToShow " << L"---" << skin;
  auto* box = dynamic_cast<ui::Box*>(FindControl(box_name));
  if (!box) return nullptr;
  ui::VBox* built = CreateBoxFromXml(skin);
  if (!built) return nullptr;
  box->Add(built);
  return built;
}

void CMonitorWnd::FindElement() {
  MON_LOG << L"CMonitorWnd FindElement ";
  m_pLog = dynamic_cast<ui::RichEdit*>(FindControl(L"monitor_log"));
  if (m_pLog) m_pLog->SetAttribute(L"wordwrap", L"true");
  for (const wchar_t* n : kTimeButtons)
    if (ui::Control* b = m_pNet ? m_pNet->FindSubControl(n) : nullptr) {
      b->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return SelectTimeWindow(a); }));
      b->AttachButtonUp([](ui::EventArgs* a) {
        if (a && a->pSender) a->pSender->SetMouseFocused(false);
        return true;
      });
    }
  if (ui::Control* copy = FindControl(L"copy_log_btn"))
    copy->AttachClick(ToWeakCallback([this](ui::EventArgs*) { return CopyLog(); }));
}

void CMonitorWnd::BindDetail() {
  MON_LOG << L"CMonitorWnd BindDetail ";
  ui::Control* net_btn = FindControl(L"acc_net_btn");
  ui::Control* log_btn = FindControl(L"acc_log_btn");
  if (!net_btn || !log_btn) return;
  auto switch_to = [this, net_btn, log_btn](bool net) {
    net_btn->SetState(net ? ui::kControlStatePushed : ui::kControlStateNormal);
    log_btn->SetState(net ? ui::kControlStateNormal : ui::kControlStatePushed);
    if (auto* u = static_cast<ui::Box*>(net_btn)->FindSubControl(L"btn_selected")) u->SetVisible(net);
    if (auto* u = static_cast<ui::Box*>(log_btn)->FindSubControl(L"btn_selected")) u->SetVisible(!net);
    if (m_pNet) m_pNet->SetVisible(net);
    if (m_pLogPanel) m_pLogPanel->SetVisible(!net);
  };
  for (ui::Control* b : {net_btn, log_btn}) {
    bool net = b == net_btn;
    b->AttachButtonDown(ToWeakCallback([switch_to, net](ui::EventArgs*) {
      switch_to(net);
      return true;
    }));
    b->AttachButtonUp([](ui::EventArgs* a) {
      if (a && a->pSender) a->pSender->SetMouseFocused(false);
      return true;
    });
  }
}

bool CMonitorWnd::CreateWnd() {
  if (!Create(m_owner, L"uiMonitor", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0)) return false;
  CenterWindow();
  return true;
}

bool CMonitorWnd::SelectTimeWindow(ui::EventArgs* args) {
  std::wstring name = args && args->pSender ? args->pSender->GetName() : L"";
  for (const wchar_t* n : kTimeButtons)
    if (ui::Control* b = m_pNet ? m_pNet->FindSubControl(n) : nullptr) {
      b->SetState(n == name ? ui::kControlStatePushed : ui::kControlStateNormal);
      b->Invalidate();
    }
  if (name == L"oneminute") m_TimeWindow = 0;
  else if (name == L"fiveminute") m_TimeWindow = 5;
  else if (name == L"tenminute") m_TimeWindow = 10;
  else return true;
  RedrawChart(m_TimeWindow);
  return true;
}

void CMonitorWnd::SetLabel(const wchar_t* name, const std::wstring& text) {
  if (auto* l = dynamic_cast<ui::Label*>(FindControl(name))) l->SetText(text);
}

void CMonitorWnd::OnNetQualityTick() {
  int d[7];
  CDataCenter::GetInstance()->m_userSession.GetNetFigures(d);
  SetLabel(L"usernetdelay", std::to_wstring(d[3]) + L"MS");
  SetLabel(L"usermissedrate", std::to_wstring(d[4]));
  SetLabel(L"totaldelay", std::to_wstring(d[0] + d[3] + d[5]));
  SetLabel(L"totalmissedrate", std::to_wstring(d[1] + d[4] + d[6]));
  SetLabel(L"publicnetdelay", std::to_wstring(d[0]) + L"MS");
  SetLabel(L"publicmissedrate", std::to_wstring(d[1]));
  SetLabel(L"speciallinedelay", std::to_wstring(d[5]) + L"MS");
  SetLabel(L"specialmissedrate", std::to_wstring(d[6]));
  NetQualitySample s;
  s.delay = d[0];
  s.flow = d[2];
  AppendSample(s);
  RedrawChart(m_TimeWindow);
}

void CMonitorWnd::AppendSample(const NetQualitySample& s) {
  std::pair<std::deque<NetQualitySample>*, size_t> lists[] = {{&m_Samples20, 20}, {&m_Samples100, 100}, {&m_Samples200, 200}};
  for (auto& l : lists) {
    if (l.first->size() >= l.second) l.first->pop_front();
    l.first->push_back(s);
  }
}

void CMonitorWnd::RedrawChart(int window) {
  std::deque<NetQualitySample> copy = window == 0 ? m_Samples20 : window == 5 ? m_Samples100 : m_Samples200;
  int n = window == 0 ? 20 : window == 5 ? 100 : 200;
  int bar = window == 0 ? 10 : window == 5 ? 4 : 2;
  auto* region = dynamic_cast<ui::Box*>(m_pNet ? m_pNet->FindSubControl(L"chartregion") : nullptr);
  if (!region) return;
  region->RemoveAll();
  int width = region->GetFixedWidth() > 0 ? region->GetFixedWidth() : region->GetPos().GetWidth();
  int height = region->GetFixedHeight() > 0 ? region->GetFixedHeight() : region->GetPos().GetHeight();
  int spacing = (width - n * bar) / (n - 1);
  region->SetAttribute(L"childmargin", std::to_wstring(spacing));
  double scale = height / 100.0;
  for (const auto& s : copy) {
    auto* b = new ui::Box(new ui::Layout());
    // A negative delay (no measurement) draws a bar of height 0.
    int h = s.delay > 0 ? (int)(s.delay * scale) : 0;
    b->SetFixedWidth(bar);
    b->SetFixedHeight(h);
    b->SetAttribute(L"valign", L"bottom");
    b->SetBkColor(L"my_text_color01BC63");
    region->Add(b);
  }
}

void CMonitorWnd::ResetDisplay() {
  for (const auto& d : kDefaults) SetLabel(d.name, d.text);
  if (auto* region = dynamic_cast<ui::Box*>(m_pNet ? m_pNet->FindSubControl(L"chartregion") : nullptr)) region->RemoveAll();
  ClearSamples();
}

void CMonitorWnd::PrimeStart(const std::wstring& game, const std::wstring& line) {
  SetLabel(L"accgamename", game);
  SetLabel(L"currentnode", line);
  ClearSamples();
}

void CMonitorWnd::ClearSamples() {
  m_Samples20.clear();
  m_Samples100.clear();
  m_Samples200.clear();
}

bool CMonitorWnd::CopyLog() {
  if (!m_pLog) return true;
  CopyToClipboard(m_pLog);
  if (m_prompt) m_prompt->ShowSuccessToast(L"复制成功!", L"加速日志已复制到剪贴板");
  return true;
}

void CMonitorWnd::AppendLog(const std::wstring& line) {
  if (!m_pLog) return;
  m_LogLines.push_back(line + L"\r\n");
  if (m_LogLines.size() <= log_max_lines) {
    m_pLog->SetSel(-1, -1);
    m_pLog->ReplaceSel(m_LogLines.back(), false);
    return;
  }
  // The view keeps only the newest lines: a run's log grows for hours.
  while (m_LogLines.size() > log_max_lines) m_LogLines.pop_front();
  std::wstring text;
  for (const auto& l : m_LogLines) text += l;
  m_pLog->SetText(text);
}

void CMonitorWnd::ShowMonitor() {
  if (!GetHWND()) return;
  CDataCenter::GetInstance()->m_engineLogicHelper.m_bGameInfo = true;
  CenterWindow();
  if (m_owner) ::EnableWindow(m_owner, FALSE);
  ShowWindow(true, true);
}

void CMonitorWnd::HideMonitor() {
  if (m_hiding) return;
  m_hiding = true;
  if (m_owner) {
    ::EnableWindow(m_owner, TRUE);
    ::SetFocus(m_owner);
  }
  CDataCenter::GetInstance()->m_engineLogicHelper.m_bGameInfo = false;
  ShowWindow(false, false);
  m_hiding = false;
}

LRESULT CMonitorWnd::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = TRUE;
  HideMonitor();
  return 0;
}

LRESULT CMonitorWnd::OnMessage(UINT msg, WPARAM wp, LPARAM, BOOL& handled) {
  handled = FALSE;
  if (msg == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE && ::IsWindowVisible(GetHWND())) HideMonitor();
  return 0;
}

// The acceleration pane's figures and clock: delay, loss, flow and improvement, the net-quality tips, the elapsed time.
#include "acc/ccurrentaccpane.h"

#include <windows.h>
#include <win32/shellexec.h>

#include <algorithm>
#include <map>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane_internal.h"
#include "acc/cgameaccpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/crepairpoppane.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"
#include "base/outsidelinks.h"
#include "ui/timer_manager.h"
#include "win32/clock.h"
#include "win32/toolhelp.h"

namespace {
std::wstring TwoDigits(uint32_t v) { return (v < 10 ? L"0" : L"") + std::to_wstring(v); }
}  // namespace

void CCurrentAccPane::OnClockTick() {
  uint32_t elapsed = GetTickCount() - m_ClockStart;
  uint32_t h = elapsed / 3600000, m = (elapsed - h * 3600000) / 60000, s = (elapsed - h * 3600000 - m * 60000) / 1000;
  if (auto* l = FindLabel(L"straight_time_h")) l->SetText(TwoDigits(h));
  if (auto* l = FindLabel(L"straight_time_m")) l->SetText(TwoDigits(m));
  if (auto* l = FindLabel(L"straight_time_s")) l->SetText(TwoDigits(s));
  m_clockFlag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(m_clockFlag.GetWeakFlag(), ToWeakCallback([this] { OnClockTick(); }),
                                                      (UINT)clock_period_ms, 1);
}

// ------------------------------------------------------------------ figures

int CCurrentAccPane::Improvement(int d) {
  unsigned u = (unsigned)d;
  if (u <= 40) return 95;
  if (u >= 140) return 20;
  return (int)(95 - (double)(u - 40) * 0.75);
}

int CCurrentAccPane::NextJitter() { return random_source ? random_source() % 2 : rand() % 2; }

void CCurrentAccPane::OnNetQualityTick() {
  CDataCenter* dc = CDataCenter::GetInstance();
  int fig[7];
  dc->m_userSession.GetNetFigures(fig);
  if (m_AccDisplay != 2) {
    std::copy(fig, fig + 7, m_Figures);
    return;
  }
  int delay = fig[0], loss = fig[1], flow = fig[2];
  int shown_delay = delay + NextJitter();
  int shown_improvement = Improvement(delay) + NextJitter();
  if (m_DelaySamples.size() < 20) {
    m_DelaySamples.push_back(shown_delay);
  } else {
    std::sort(m_DelaySamples.begin(), m_DelaySamples.end());
    int sum = 0;
    for (int v : m_DelaySamples) sum += v;
    int average = sum / 20, minimum = m_DelaySamples.front();
    ui::Window* w = m_pOwner;
    ui::Control* tips = w ? w->FindControl(L"net_tips") : nullptr;
    if (!tips) tips = Find(L"net_tips");
    if (tips) tips->SetVisible(!(average - minimum <= 30 && average <= 100));
    m_DelaySamples.clear();
  }
  ShowAccFigures(flow, shown_delay, shown_improvement, loss);
}

void CCurrentAccPane::ShowAccFigures(int flow, int delay, int improvement, int loss) {
  if (auto* l = FindLabel(L"delay_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, delay < 80 ? L"green" : delay < 100 ? L"yellow" : L"red");
    l->SetText(delay < 0 ? L"---" : std::to_wstring(delay));
  }
  if (auto* l = FindLabel(L"promote_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(std::to_wstring((unsigned)improvement));
  }
  if (auto* l = FindLabel(L"loss_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(std::to_wstring((unsigned)loss));
  }
  std::wstring text, unit;
  FlowText(flow, text, unit);
  if (auto* l = FindLabel(L"flow_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(text);
  }
  if (auto* l = FindLabel(L"flush_unit")) l->SetText(unit);
}

void CCurrentAccPane::FlowText(int flow, std::wstring& text, std::wstring& unit) {
  unsigned u = (unsigned)flow;
  if (u > 1024) {
    float v = (float)u / 1024;
    if (v > 1024) {
      v /= 1024;
      unit = L"G";
    } else {
      unit = L"M";
    }
    wchar_t buf[64];
    swprintf(buf, 64, L"%.1f", v);
    text = buf;
  } else {
    text = std::to_wstring(u);
    unit = L"K";
  }
}

void CCurrentAccPane::ResetAccFigures() {
  for (const wchar_t* n : {L"straight_time_h", L"straight_time_m", L"straight_time_s"})
    if (auto* l = FindLabel(n)) l->SetText(L"00");
  for (const wchar_t* n : {L"delay_data_lb", L"promote_data_lb", L"loss_data_lb", L"flow_data_lb"})
    if (auto* l = FindLabel(n)) {
      l->SetText(L"00");
      l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
    }
  for (const wchar_t* n : {L"delay_unit", L"promote_unit", L"loss_unit", L"flush_unit"})
    if (auto* l = FindLabel(n)) l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
}

void CCurrentAccPane::RestartClock() {
  m_ClockStart = GetTickCount();
  for (const wchar_t* n : {L"straight_time_h", L"straight_time_m", L"straight_time_s"})
    if (auto* l = FindLabel(n)) l->SetText(L"00");
  for (const wchar_t* n : {L"delay_data_lb", L"promote_data_lb", L"loss_data_lb", L"flow_data_lb"})
    if (auto* l = FindLabel(n)) {
      l->SetText(L"00");
      l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
    }
}

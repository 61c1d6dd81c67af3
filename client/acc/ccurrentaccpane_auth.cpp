// The acceleration pane's real-name boxes: the authentication prompts and the minors' play-time tip.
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

void CCurrentAccPane::ShowAuthBox(const std::wstring& box_name, bool no_auth) {
  ui::Window* w = m_pOwner;
  ui::Control* box = w ? w->FindControl(box_name) : nullptr;
  if (!box && m_pRoot) box = m_pRoot->FindSubControl(box_name);
  if (!box) return;
  box->SetVisible(true);
  auto find = [&](const std::wstring& n) -> ui::Control* {
    ui::Control* c = w ? w->FindControl(n) : nullptr;
    return c ? c : (m_pRoot ? m_pRoot->FindSubControl(n) : nullptr);
  };
  auto hide = [box](ui::EventArgs*) {
    box->SetVisible(false);
    return true;
  };
  if (no_auth) {
    if (auto* close = find(L"tips_closebtn")) {
      close->DetachEvent(ui::kEventClick);
      close->AttachClick(box->ToWeakCallback(hide));
    }
    if (auto* go = find(L"gotoauth_btn")) {
      go->DetachEvent(ui::kEventClick);
      go->AttachClick(box->ToWeakCallback([box, nav = m_hosts.nav](ui::EventArgs*) {
        box->SetVisible(false);
        if (nav) nav->ShowNoRealNameAuthorWnd();
        return true;
      }));
    }
  } else {
    if (auto* c = find(L"tips_proclosebtn")) c->AttachClick(box->ToWeakCallback(hide));
    if (auto* c = find(L"protectok_btn")) c->AttachClick(box->ToWeakCallback(hide));
  }
}

void CCurrentAccPane::IndentifyWindowTip() {
  CDataCenter* dc = CDataCenter::GetInstance();
  int anti;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    anti = dc->m_userSession.m_toolSetting.identity_anti_addiction;
  }
  if (anti != 1) return;
  int minutes = GetPlayTimeLeft();
  PANE_LOG << L"CCurrentAccPane::IndentifyWindowTip GetPlayTimeLeft" << L"---" << minutes;
  ui::Window* w = m_pOwner;
  if (!w || minutes < 1) return;
  ui::Control* box = w->FindControl(L"realauthtimeprotect_box");
  if (!box && m_pRoot) box = m_pRoot->FindSubControl(L"realauthtimeprotect_box");
  if (!box) return;
  if (auto* l = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(box)->FindSubControl(L"tips_time"))) l->SetText(std::to_wstring(minutes));
  box->SetVisible(true);
  auto hide = [box](ui::EventArgs*) {
    box->SetVisible(false);
    return true;
  };
  for (const wchar_t* n : {L"tips_protimeclosebtn", L"protecttimeok_btn"})
    if (auto* c = static_cast<ui::Box*>(box)->FindSubControl(n)) c->AttachClick(box->ToWeakCallback(hide));
}

int CCurrentAccPane::GetPlayTimeLeft() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string span, birthday;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    span = dc->m_userSession.m_toolSetting.identity_continued_time;
    birthday = dc->m_userSession.m_expiredTime.user_birthday;
  }
  return PlayTimeLeft(span, birthday, (int64_t)_time64(nullptr));
}

// The minutes a minor may still accelerate: counted by the calendar (under 18 until the 18th
// birthday at local midnight) and only while now lies in the span (UTC+8), to its end, also
// across midnight; 0 otherwise.
int CCurrentAccPane::PlayTimeLeft(const std::string& span, const std::string& birthday, int64_t now) {
  if (span.empty() || birthday.size() < 8) return 0;
  for (int i = 0; i < 8; ++i)
    if (birthday[i] < '0' || birthday[i] > '9') return 0;
  int year = std::stoi(birthday.substr(0, 4)), month = std::stoi(birthday.substr(4, 2)), day = std::stoi(birthday.substr(6, 2));
  if (year <= 1970) return 0;
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d 00:00:00", year + 18, month, day);
  int64_t adult = ParseDateTime(text);
  if (adult <= 0 || now >= adult) return 0;
  std::vector<std::string> pieces, start, end;
  SplitString(span, '-', pieces);
  if (pieces.size() < 2) return 0;
  SplitString(pieces[0], ':', start);
  SplitString(pieces[1], ':', end);
  if (start.size() < 2 || end.size() < 2) return 0;
  int start_min = atoi(start[0].c_str()) * 60 + atoi(start[1].c_str());
  int end_min = atoi(end[0].c_str()) * 60 + atoi(end[1].c_str());
  time_t t = (time_t)now;
  struct tm utc;
  gmtime_r(&t, &utc);
  int now_min = ((utc.tm_hour + 8) % 24) * 60 + utc.tm_min;
  const int day_min = 24 * 60;
  int length = (end_min - start_min + day_min) % day_min;
  int into = (now_min - start_min + day_min) % day_min;
  if (into >= length) return 0;
  return length - into;
}

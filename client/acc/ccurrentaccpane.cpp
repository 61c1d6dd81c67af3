// The acceleration pane: construction and binding, phases, adverts, the launch buttons and the card animations.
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

CCurrentAccPane::CCurrentAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag, const AccHosts& hosts)
    : UIPaneBase(owner), m_hosts(hosts) {
  (void)flag;
  PANE_LOG << L"CCurrentAccPane" << skin_file;
  // The root is built with the owner's "acc_and_list_vb" as its context only; AttachContent
  // adds it to its container, once.
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CCurrentAccPane::~CCurrentAccPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

ui::Control* CCurrentAccPane::Find(const std::wstring& name) const {
  return m_pRoot ? m_pRoot->FindSubControl(name) : nullptr;
}

ui::Label* CCurrentAccPane::FindLabel(const std::wstring& name) const { return dynamic_cast<ui::Label*>(Find(name)); }

void CCurrentAccPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  BindPaneControls();
  BindAndDetail();
  BindClick();
  InitModeLabels();
}

void CCurrentAccPane::BindPaneControls() {
  ui::Control* adv1 = Find(L"adv1");
  ui::Control* adv2 = Find(L"adv2");
  if (adv1 && adv2) {
    adv1->AttachClick(ToWeakCallback([this](ui::EventArgs*) { return OnAdvClick(0); }));
    adv2->AttachClick(ToWeakCallback([this](ui::EventArgs*) { return OnAdvClick(1); }));
  }
  if (auto* card = Find(L"current_game_btn")) {
    card->AttachMouseEnter(ToWeakCallback([this](ui::EventArgs*) {
      OnGameCardMouseEnter();
      return true;
    }));
    card->AttachMouseLeave(ToWeakCallback([this](ui::EventArgs*) {
      OnGameCardMouseLeave();
      return true;
    }));
  }
}

void CCurrentAccPane::BindAndDetail() {
  PANE_LOG << L" CCurrentAccPane BindAndDetail";
  if (auto* b = Find(L"current_game_btn")) {
    b->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      PANE_LOG << L" CCurrentAccPane m_SwitchGameBtn ";
      if (m_hosts.page) m_hosts.page->RetBeforeGamePane();
      return true;
    }));
  }
  if (auto* b = Find(L"start_game_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnStartGameClick(a); }));
  if (auto* b = Find(L"game_path_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnGamePathClick(a); }));
  if (auto* b = Find(L"monitor_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnMonitorClick(a); }));
}

void CCurrentAccPane::BindClick() {
  PANE_LOG << L" CCurrentAccPane BindClick ";
  static const wchar_t* pairs[4][2] = {
      {L"svr_btnb", L"svr_lb"}, {L"area_btnb", L"area_lb"}, {L"node_btnb", L"node_lbtn"}, {L"model_btnb", L"model_lbtn"}};
  for (auto& p : pairs) {
    auto* box = dynamic_cast<ui::ButtonBox*>(Find(p[0]));
    if (!box) continue;
    box->SetEnabled(false);
    box->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnSelectNodeClick(a); }));
    auto* label = dynamic_cast<ui::Button*>(Find(p[1]));
    if (label) {
      label->SetEnabled(false);
      label->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnSelectNodeClick(a); }));
    }
    ControlBinding b;
    b.name = p[0];
    b.control = box;
    b.label = label;
    m_ChoiceButtons.push_back(b);
  }
  static const std::pair<const wchar_t*, int> phases[2] = {{L"start_acc_btn", 1}, {L"accelerate_progress_btn", 2}};
  for (auto& ph : phases) {
    ui::Control* c = Find(ph.first);
    if (!c) {
      PANE_LOG << L"ret: faile " << ph.first << L"---";
      continue;
    }
    if (ph.second == 1) c->SetEnabled(false);
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnGameAccClick(a); }));
    ControlBinding b;
    b.name = ph.first;
    b.control = c;
    b.v0 = ph.second;
    m_PhaseControls.push_back(b);
  }
  if (auto* feed = Find(L"btn_feed_addgroup")) {
    RequestFeedTitle();
    feed->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (!m_FeedUrl.empty()) PostOpenWebLink(this, m_FeedUrl, SW_SHOWNORMAL);
      return true;
    }));
  }
  if (auto* stop = Find(L"stop_acc_btn")) {
    stop->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      StopAcc();
      return true;
    }));
  }
}

void CCurrentAccPane::RequestFeedTitle() {
  // The service's advert list is asked on THREAD_PROTO; the button shows the title once known
  // and keeps its text when the request fails (the title and link stay as they were).
  FeedEntry start{false, m_FeedTitle, m_FeedUrl};
  auto source = feed_source;
  m_feedCall.Start(
      this, nullptr,
      [start, source] {
        FeedEntry entry = start;
        entry.got = source ? source(entry.title, entry.link) : CLogicHelper::GetAdvertiseList(entry.title, entry.link);
        return entry;
      },
      [this](FeedEntry entry) {
        auto* feed = dynamic_cast<ui::Label*>(Find(L"btn_feed_addgroup"));
        if (!feed) return;
        if (!entry.got) PANE_LOG << L"CCurrentAccPane feed group list failed";
        m_FeedTitle = entry.title;
        m_FeedUrl = entry.link;
        feed->SetText(m_FeedTitle);
      });
}

void CCurrentAccPane::InitModeLabels() {
  if (auto* l = FindLabel(L"model_lbtn")) l->SetText(L"模式");
  if (auto* box = Find(L"model_btnb"))
    if (auto* l = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(box)->FindSubControl(L"model_lb"))) l->SetText(L"模式");
}

// ------------------------------------------------------------------ phases

void CCurrentAccPane::ShowAccPhase(int phase) {
  if (auto* vb = Find(L"start_stop_path_vb")) vb->SetVisible(phase == 3);
  for (auto& b : m_PhaseControls) b.control->SetVisible(b.v0 == phase);
}

void CCurrentAccPane::SetChoiceButtonsEnabled(bool enabled) {
  m_ChoiceEnabled = enabled;
  for (size_t i = 0; i < m_ChoiceButtons.size() && i < 4; ++i) m_ChoiceButtons[i].control->SetEnabled(enabled);
}

// ------------------------------------------------------------------ adverts

void CCurrentAccPane::ShowAdvertise() {
  PANE_LOG << L"CCurrentAccPane::ShowAdvertise ---> ";
  std::vector<AdvertInfo> list;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    list = dc->m_userSession.m_adverts[0].adverts;
  }
  if (list.size() < 2) return;
  // The pane keeps the first two adverts it found; later lists add none once it holds two.
  for (const AdvertInfo& a : list) {
    if (m_Adverts.size() >= 2) break;
    if (a.slotName == "client_acc_ad1" || a.slotName == "client_acc_ad2") m_Adverts.push_back(a);
  }
  if (m_Adverts.size() < 2) {
    PANE_LOG << L"CCurrentAccPane::ShowAdvertise size < 2 ";
    return;
  }
  ui::Control* slots[2] = {Find(L"adv1"), Find(L"adv2")};
  if (!slots[0] || !slots[1]) {
    PANE_LOG << L"CCurrentAccPane: ShowAdvertise  maybe  acc_fix.xml  ";
    return;
  }
  for (int i = 0; i < 2; ++i) {
    const std::wstring& path = m_Adverts[i].picturePath;
    if (!path.empty() && IsLoadableImageFile(path)) slots[i]->SetBkImage(path);
    else PANE_LOG << L"CCurrentAccPane::ShowAdvertise invalid " << path;
  }
}

bool CCurrentAccPane::OnAdvClick(int n) {
  if (m_Adverts.size() < 2 || n < 0 || n > 1) return true;
  std::wstring link = GbkToWide(m_Adverts[n].link);
  int32_t id = m_Adverts[n].id;
  if (link.empty()) return true;
  // Only web addresses reach the shell (PostOpenWebLink refuses the rest).
  PostOpenWebLink(this, link, SW_SHOWNORMAL);
  PostTask(THREAD_ENGIN, [id] { Bridge()->BannerBury(id); });
  return true;
}

void CCurrentAccPane::ShowDailyAdvertWnd() {
  CDataCenter* dc = CDataCenter::GetInstance();
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  time_t now = (time_t)_time64(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char day[32];
  strftime(day, sizeof(day), "%Y-%m-%d", &utc);
  std::wstring today = GbkToWide(day);
  if (info.active_show_time.empty()) {
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
  }
  if (info.active_is_show == 0) {
    info.active_is_show = 1;
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
    if (m_hosts.popups) m_hosts.popups->ShowAdvertWnd();
  } else if (info.active_show_time != today) {
    if (m_hosts.popups) m_hosts.popups->ShowAdvertWnd();
    info.active_is_show = 1;
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
  }
}

// ------------------------------------------------------------------ launch buttons

// Opens a start path or a launch text for the game with the main window as parent. Texts of the
// game library are handed over only as launcher addresses; paths the user stored or the path
// search found are files.
void CCurrentAccPane::OpenForGame(const std::wstring& target, bool launcher_text) {
  if (target.empty()) return;
  if (launcher_text && !IsLauncherAddress(target)) {
    PANE_LOG << L"CCurrentAccPane launch text refused (not a launcher address) " << target;
    return;
  }
  HWND parent = m_hosts.prompt ? m_hosts.prompt->OwnerWindow() : nullptr;
  ShellExecuteW(parent, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool CCurrentAccPane::OnStartGameClick(ui::EventArgs*) {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::wstring path;
  bool path_is_launch = false;
  dc->m_clientConfig.GetGameStartPath(m_GameId, path);
  std::wstring launch = LaunchAddressOf(m_GameId);
  if (path.empty() && !launch.empty()) {
    path = launch;
    path_is_launch = true;
  }
  if (path.empty()) CDBHelper::GetGameStartPath(m_GameId, path);
  if (path.empty()) {
    if (m_GameId == 1904) {
      if (m_hosts.popups) m_hosts.popups->ShowPlatformListWnd({L"LOL:", L"wegame:"}, m_GameId);
      return true;
    }
    if (m_hosts.prompt && m_hosts.popups &&
        m_hosts.prompt->ShowModalPrompt(L"系统未检测到该游戏路径，\n请手动添加游戏路径或者手动开启游戏即可!", L"确定") == 1) {
      PANE_LOG << L" CCurrentAccPane GamePathBtn ";
      CSetStartGamePathWnd* wnd = m_hosts.popups->ShowSetStartGamePathWnd();
      m_hosts.popups->SetCurrentGame(m_GameId);
      if (wnd) wnd->ShowGamePath(m_GameId);
    }
    return true;
  }
  if (launch.empty()) {
    OpenForGame(path, path_is_launch);
    return true;
  }
  std::vector<std::wstring> entries;
  if (m_GameId == 1904) entries = {L"LOL:", L"wegame:"};
  else SplitWStringNoCase(launch, entries, L"||");
  if (entries.size() > 1) {
    if (m_hosts.popups) m_hosts.popups->ShowPlatformListWnd(entries, m_GameId);
    return true;
  }
  OpenForGame(launch, true);
  // The library's text opened above; the same text as the path is not opened twice.
  if (!path_is_launch) OpenForGame(path, false);
  return true;
}

bool CCurrentAccPane::OnGamePathClick(ui::EventArgs*) {
  PANE_LOG << L" CCurrentAccPane GamePathBtn ";
  if (!m_hosts.popups) return true;
  if (CSetStartGamePathWnd* wnd = m_hosts.popups->ShowSetStartGamePathWnd()) wnd->ShowGamePath(m_GameId);
  m_hosts.popups->SetCurrentGame(m_GameId);
  return true;
}

bool CCurrentAccPane::OnMonitorClick(ui::EventArgs*) {
  CMonitorWnd* mon = m_hosts.popups ? m_hosts.popups->Monitor() : nullptr;
  if (!mon) return true;
  mon->ShowMonitor();
  Bridge()->m_bGameInfo = true;
  return true;
}

// ------------------------------------------------------------------ card animations

const CCurrentAccPane::Cartoon& CCurrentAccPane::CartoonOf(int kind) {
  static const Cartoon cartoons[3] = {
      {0, L"add_cartoon", L"game_acc_icon/add_game.png", 2470, 556, 190, 278, 25, false},
      {1, L"replace_cartoon", L"game_acc_icon/replace_game.png", 2470, 556, 190, 278, 25, false},
      {2, L"accing_cartoon", L"game_acc_icon/acc_success.png", 2470, 1390, 190, 278, 60, false},
  };
  return cartoons[kind < 0 || kind > 2 ? 0 : kind];
}

void CCurrentAccPane::ShowCartoon(int kind) {
  StopCardCartoon();
  if (auto* c = Find(L"add_cartoon")) {
    if (kind == 0) PlayCartoon(CartoonOf(0));
    c->SetVisible(kind == 0);
  }
  if (auto* c = Find(L"replace_cartoon")) {
    if (kind == 1) PlayCartoon(CartoonOf(1));
    c->SetVisible(kind == 1);
  }
  if (auto* c = Find(L"accing_cartoon")) {
    if (kind == 2) PlayCartoon(CartoonOf(2));
    if (m_AccState != 2) c->SetVisible(kind == 2);
  }
}

void CCurrentAccPane::OnGameCardMouseEnter() { ShowCartoon(m_GameId == 0 ? 0 : 1); }

void CCurrentAccPane::OnGameCardMouseLeave() {
  StopCardCartoon();
  ShowCartoon(3);
}

void CCurrentAccPane::StopCardCartoon() {
  m_cardFlag.Cancel();
  m_CartoonPos[0] = m_CartoonPos[1] = CartoonPos();
}

void CCurrentAccPane::PlayCartoon(const Cartoon& cartoon) {
  if (auto* c = Find(cartoon.label)) c->SetVisible(true);
  nbase::WeakCallbackFlag& flag = CartoonFlag(cartoon.kind);
  flag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(flag.GetWeakFlag(), ToWeakCallback([this, cartoon] { OnCartoonTick(cartoon); }),
                                                      (UINT)cartoon_period_ms, cartoon_repeat);
}

void CCurrentAccPane::OnCartoonTick(const Cartoon& a) {
  CartoonPos& p = m_CartoonPos[a.kind];
  if (p.counter > a.frames) {
    CartoonFlag(a.kind).Cancel();
    p.x = p.y = p.prev_x = 0;
    p.counter = 0;
    // A new timer of its own: the one running this tick was just cancelled.
    if (!a.loop_off) PlayCartoon(Cartoon(a));
    return;
  }
  p.x += a.frame_width;
  if (p.y == 0) p.y = a.frame_height;
  if (p.x > a.sheet_width) {
    p.x = a.frame_width;
    if (p.y < a.sheet_height) p.y += a.frame_height;
  }
  if (auto* c = Find(a.label)) {
    c->SetBkImage(L"file='" + a.sheet + L"' source ='" + std::to_wstring(p.x - a.frame_width) + L"," +
                  std::to_wstring(p.y - a.frame_height) + L"," + std::to_wstring(p.x) + L"," + std::to_wstring(p.y) + L"'");
    c->Invalidate();
  }
  p.prev_x = p.x;
  p.counter += 1;
}

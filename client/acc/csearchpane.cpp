#include "acc/csearchpane.h"

#include <windows.h>

#include "acc/accshared.h"
#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"

#define SEARCH_LOG KLOG_INFO(L"log\\umain.log")

namespace {
// Where the popup sits, relative to the owner's top-left corner (under the search box).
constexpr int kPopupOffsetX = 183;
constexpr int kPopupOffsetY = 54;
}  // namespace

CSearchPane::CSearchPane(const std::wstring& skin_file, ui::Window* owner, bool flag, const AccHosts& hosts)
    : UIPaneBase(owner), m_hosts(hosts) {
  (void)flag;
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CSearchPane::~CSearchPane() {
  // The popup must not call back into a pane that is gone.
  if (CSearchRetWnd* w = RetWnd()) w->Destroy();
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CSearchPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  BindControls();
}

void CSearchPane::BindControls() {
  m_pSearchEdit = dynamic_cast<ui::RichEdit*>(m_pRoot->FindSubControl(L"search_edit"));
  if (m_pSearchEdit) {
    m_pSearchEdit->SetAttribute(L"textcolor", L"white");
    m_pSearchEdit->AttachSetFocus(ToWeakCallback([this](ui::EventArgs* a) { return OnEditSetFocus(a); }));
    m_pSearchEdit->AttachKillFocus(ToWeakCallback([this](ui::EventArgs* a) { return OnEditKillFocus(a); }));
    m_pSearchEdit->AttachTextChange(ToWeakCallback([this](ui::EventArgs* a) { return OnEditTextChange(a); }));
  }
  m_pSearchBtn = dynamic_cast<ui::Button*>(m_pRoot->FindSubControl(L"search_btn"));
}

CSearchRetWnd* CSearchPane::RetWnd() const {
  if (!m_pRetWnd || m_retAlive.expired()) return nullptr;
  return m_pRetWnd;
}

CSearchRetWnd* CSearchPane::ShowSearchRetWnd() {
  if (RetWnd() && m_bRetWndOpen) return RetWnd();
  ui::Window* owner = GetOwnerWindow();
  auto* w = new CSearchRetWnd(owner ? owner->GetHWND() : nullptr, this, m_hosts);
  m_pRetWnd = w;
  m_retAlive = w->GetWeakFlag();
  if (!w->CreateWnd()) {
    delete w;
    m_pRetWnd = nullptr;
    m_retAlive.reset();
    return nullptr;
  }
  return w;
}

bool CSearchPane::Refresh() {
  CSearchRetWnd* w = ShowSearchRetWnd();
  std::wstring text = m_pSearchEdit ? m_pSearchEdit->GetText() : L"";
  if (w && w->GetHWND() && ::IsWindow(w->GetHWND())) {
    w->ResetLists();
    if (text.empty()) {
      w->SwitchView(2);
      w->FillHotAndHistory();
    } else {
      w->Search(text);
    }
  }
  // The popup took the activation when it appeared: typing goes on in the box.
  if (ui::Window* owner = GetOwnerWindow()) {
    ::SetFocus(owner->GetHWND());
    if (m_pSearchEdit && owner->GetFocus() != m_pSearchEdit) m_pSearchEdit->SetFocus();
  }
  m_bRetWndOpen = true;
  return true;
}

bool CSearchPane::OnEditSetFocus(ui::EventArgs*) {
  Refresh();
  return false;
}

bool CSearchPane::OnEditTextChange(ui::EventArgs*) {
  Refresh();
  return true;
}

bool CSearchPane::OnEditKillFocus(ui::EventArgs*) {
  CSearchRetWnd* w = RetWnd();
  if (w && m_bRetWndOpen && ::IsWindow(w->GetHWND())) {
    w->ShowWindow(false, false);
    w->Close();
    m_bRetWndOpen = false;
  }
  return true;
}

void CSearchPane::SetTextQuietly(const std::wstring& text) {
  if (!m_pSearchEdit) return;
  m_pSearchEdit->DetachEvent(ui::kEventTextChange);
  m_pSearchEdit->SetText(text);
  m_pSearchEdit->AttachTextChange(ToWeakCallback([this](ui::EventArgs* a) { return OnEditTextChange(a); }));
}

// ---------------------------------------------------------------------------------------------

CSearchRetWnd::CSearchRetWnd(HWND owner, CSearchPane* pane, const AccHosts& hosts)
    : m_owner(owner), m_pane(pane), m_hosts(hosts) {
  m_strClassName = L"uiSearchRet";
}

void CSearchRetWnd::InitWindow() {}

bool CSearchRetWnd::CreateWnd() {
  if (!Create(m_owner, L"uiSearchRet", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0)) return false;
  ui::UiRect base = ui::Screen::GetWorkArea();
  ui::Window* owner = nullptr;
  for (ui::Window* w : ui::Window::AllWindows())
    if (w->GetHWND() == m_owner) owner = w;
  if (owner && !owner->IsMinimized()) base = owner->GetWindowRect();
  ui::UiRect rc = GetWindowRect();
  int width = rc.GetWidth(), height = rc.GetHeight();
  rc.left = base.left + kPopupOffsetX;
  rc.top = base.top + kPopupOffsetY;
  rc.right = rc.left + width;
  rc.bottom = rc.top + height;
  SetPos(rc, false, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(true, true);
  static const wchar_t* names[4] = {L"search_hot_tlb", L"search_history_tlb", L"search_acc_tlb", L"search_download_tlb"};
  for (int i = 0; i < 4; ++i) m_lists[i] = dynamic_cast<ui::ListBox*>(FindControl(names[i]));
  m_pClearBtn = dynamic_cast<ui::Button*>(FindControl(L"clear_empty_btn"));
  m_pReportBtn = dynamic_cast<ui::Button*>(FindControl(L"game_report_btn"));
  if (m_pReportBtn) m_pReportBtn->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnGameReport(a); }));
  if (m_pClearBtn) m_pClearBtn->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnClearHistory(a); }));
  return true;
}

void CSearchRetWnd::ResetLists() {
  for (int i = 0; i < 4; ++i) {
    m_shown[i] = 0;
    m_scroll[i].max_distance = 0;
    ui::ListBox* list = m_lists[i];
    if (!list) continue;
    list->SetScrollPosY(0);
    m_scroll[i].baseline = m_scroll[i].previous = m_scroll[i].current = list->GetScrollPos();
    list->DetachEvent(ui::kEventScrollChange);
    list->AttachScrollChange(ToWeakCallback([this](ui::EventArgs* a) { return OnListScroll(a); }));
    list->RemoveAll();
  }
}

bool CSearchRetWnd::SwitchView(int view) {
  if (m_views.empty()) {
    std::vector<std::pair<ui::Box*, int>> views;
    for (auto [name, number] : {std::pair<const wchar_t*, int>{L"hot_and_history_vb", 2}, {L"acc_download_vb", 1}, {L"report_vb", 3}}) {
      auto* box = dynamic_cast<ui::Box*>(FindControl(name));
      if (!box) return false;
      views.emplace_back(box, number);
    }
    m_views = views;
  }
  if (view == 0) {
    if (m_pane) m_pane->m_bRetWndOpen = false;
    Close();
    return true;
  }
  for (auto& [box, number] : m_views) box->SetVisible(number == view);
  return true;
}

void CSearchRetWnd::FillHotAndHistory() {
  for (int i : {kHot, kHistory})
    if (m_lists[i]) m_lists[i]->RemoveAll();
  m_shown[kHot] = m_shown[kHistory] = 0;
  UserSession& session = CDataCenter::GetInstance()->m_userSession;
  std::vector<int32_t> hot;
  std::vector<int32_t> history;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    for (const auto& e : session.m_hotSearch.entries) hot.push_back(e.gameId);
    history.assign(session.m_recentGames.begin(), session.m_recentGames.end());
  }
  for (int32_t id : hot) {
    GameInfo game;
    session.FindGame(id, game);
    AddResultItem(game, kHot);
    ++m_shown[kHot];
  }
  ui::Control* empty = FindControl(L"empty");
  bool none = history.empty() || (history.size() == 1 && history[0] == 0);
  if (empty) empty->SetVisible(none);
  if (m_lists[kHistory]) m_lists[kHistory]->SetVisible(!none);
  if (none) return;
  for (int32_t id : history) {
    if (id == 0) continue;
    GameInfo game;
    session.FindGame(id, game);
    AddResultItem(game, kHistory);
    ++m_shown[kHistory];
  }
}

bool CSearchRetWnd::Search(const std::wstring& text) {
  m_results.clear();
  CDataCenter::GetInstance()->m_userSession.SearchGames(m_results, text);
  // Download-only games are never listed here: a search that found only those found nothing
  // the user can pick, and gets the offer to report the game instead of an empty list.
  bool listable = false;
  for (const GameInfo& game : m_results) listable = listable || game.is_download_game == 0;
  if (!listable) {
    SwitchView(3);
    return false;
  }
  SwitchView(1);
  for (const GameInfo& game : m_results) {
    if (game.is_download_game == 0) AddResultItem(game, kResults);
    ++m_shown[kResults];
  }
  return true;
}

void CSearchRetWnd::AddResultItem(const GameInfo& game, int list_index) {
  ui::ListContainerElement* item = CreateListItemFromXml(L"qzf\\search\\search_mode.xml");
  if (!item) return;
  auto* label = dynamic_cast<ui::Label*>(item->FindSubControl(L"history_game_lb"));
  if (label) label->SetText(game.title);
  item->SetDataID(std::to_wstring(game.id));
  ui::ListBox* list = List(list_index);
  if (!list) {
    delete item;
    return;
  }
  list->Add(item);
  item->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnResultButtonDown(a); }));
  item->AttachMouseEnter([label](ui::EventArgs*) {
    if (label) {
      label->SetHotAlpha(255);
      label->SetState(ui::kControlStateHot);
      label->Invalidate();
    }
    return true;
  });
  item->AttachMouseLeave([label](ui::EventArgs*) {
    if (label) {
      label->SetHotAlpha(0);
      label->SetState(ui::kControlStateNormal);
    }
    return true;
  });
}

int CSearchRetWnd::IndexOf(ui::Control* list) const {
  for (int i = 0; i < 4; ++i)
    if (list && m_lists[i] == list) return i;
  return -1;
}

bool CSearchRetWnd::OnListScroll(ui::EventArgs* args) {
  int i = IndexOf(args ? args->pSender : nullptr);
  if (i < 0) return true;
  ScrollState& s = m_scroll[i];
  s.current = m_lists[i]->GetScrollPos();
  int d = s.current.cy - s.baseline.cy;
  if (d > s.max_distance) {
    LoadMore(i);
    s.previous = s.current;
    s.max_distance = d;
  }
  return true;
}

void CSearchRetWnd::LoadMore(int list_index) {
  UserSession& session = CDataCenter::GetInstance()->m_userSession;
  auto add_ids = [&](const std::vector<int32_t>& ids, int index) {
    int added = 0;
    for (size_t k = (size_t)m_shown[index]; k < ids.size() && added < more_per_scroll; ++k, ++added) {
      GameInfo game;
      session.FindGame(ids[k], game);
      AddResultItem(game, index);
      ++m_shown[index];
    }
  };
  std::vector<int32_t> ids;
  switch (list_index) {
    case kHot: {
      {
        std::lock_guard<std::recursive_mutex> lock(session.m_lock);
        for (const auto& e : session.m_hotSearch.entries) ids.push_back(e.gameId);
      }
      add_ids(ids, kHot);
      break;
    }
    case kHistory: {
      {
        std::lock_guard<std::recursive_mutex> lock(session.m_lock);
        ids.assign(session.m_recentGames.begin(), session.m_recentGames.end());
      }
      add_ids(ids, kHistory);
      break;
    }
    case kResults:
      for (size_t k = (size_t)m_shown[kResults]; k < m_results.size(); ++k) {
        AddResultItem(m_results[k], kResults);
        ++m_shown[kResults];
      }
      break;
    case kDownload:
      for (size_t k = (size_t)m_shown[kDownload]; k < m_results.size(); ++k) {
        if (m_results[k].is_download_game != 0) AddResultItem(m_results[k], kDownload);
        ++m_shown[kDownload];
      }
      break;
    default:
      break;
  }
}

bool CSearchRetWnd::OnResultButtonDown(ui::EventArgs* args) {
  ui::Control* item = args ? args->pSender : nullptr;
  while (item && !dynamic_cast<ui::ListContainerElement*>(item)) item = item->GetParent();
  if (!item) return true;
  int id = (int)wcstol(item->GetUTF8DataID().c_str(), nullptr, 10);
  std::wstring name;
  if (auto* label = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(item)->FindSubControl(L"history_game_lb")))
    name = label->GetText();
  GameInfo game;
  CDataCenter::GetInstance()->m_userSession.FindGame(id, game);
  if (id == 0) return true;
  SEARCH_LOG << L"CSearchRetWnd OnResultButtonDown " << id;
  IAccPageHost* page = m_hosts.page;
  bool to_download_page = false;
  if (page && page->CurrentGameId() == id) {
    page->SelectAccTab(0);
  } else if (game.is_download_game == 0) {
    // The task outlives this popup (it closes below): it keeps only the id and the host, and is
    // bound to the search pane, which outlives its popups.
    if (page) {
      auto open = [page, id] {
        if (page->ConfirmStopAcc()) page->OpenGame(id);
      };
      std::function<void()> task = open;
      if (m_pane) task = m_pane->ToWeakCallback(open);
      PostDelayedTask(THREAD_UI, task, open_delay_ms);
    }
    CLogicHelper::AddRecentGame(id);
  } else if (m_hosts.nav) {
    // Download-only games belong to the download page, which asks for the download.
    SEARCH_LOG << L"CSearchRetWnd download-only game " << id;
    to_download_page = m_hosts.nav->ShowDownloadGame(id);
  }
  if (m_pane) {
    if (m_pane->m_pSearchBtn) m_pane->m_pSearchBtn->SetFocus();
    m_pane->SetTextQuietly(name);
  }
  // The chosen game opens in the acceleration page, which the bar now marks and shows; a game
  // handed to the download page stays there, where its download goes on.
  if (m_hosts.nav && !to_download_page) m_hosts.nav->SwitchToPage(L"game_acc_btnb");
  return true;
}

bool CSearchRetWnd::OnClearHistory(ui::EventArgs*) {
  CLogicHelper::ClearRecentGames();
  if (m_lists[kHistory]) {
    m_lists[kHistory]->RemoveAll();
    m_lists[kHistory]->SetVisible(false);
  }
  m_shown[kHistory] = 0;
  if (ui::Control* empty = FindControl(L"empty")) empty->SetVisible(true);
  return true;
}

bool CSearchRetWnd::OnGameReport(ui::EventArgs*) {
  SEARCH_LOG << L"CSearchRetWnd OnGameReport";
  if (!m_hosts.popups) return true;
  m_hosts.popups->ShowGameReportWnd();
  // The report window takes over from the search: the popup does not stay over it.
  SwitchView(0);
  return true;
}

#include "acc/cgamelistpane.h"

#include <algorithm>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

#define LIST_LOG KLOG_INFO(L"log\\umain.log")

namespace {
ui::Control* Child(ui::Control* c, const std::wstring& name) {
  auto* box = dynamic_cast<ui::Box*>(c);
  return box ? box->FindSubControl(name) : nullptr;
}
bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
  return ToUpperWString(text).find(ToUpperWString(part)) != std::wstring::npos;
}
int TileGameId(ui::Control* tile) {
  return tile ? (int)wcstol(tile->GetUTF8DataID().c_str(), nullptr, 10) : 0;
}
}  // namespace

CGameListPane::CGameListPane(const std::wstring& skin_file, ui::Window* owner, bool flag, IAccPageHost* host)
    : UIPaneBase(owner), m_host(host) {
  (void)flag;
  LIST_LOG << L"CGameListPane CGameListPane";
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
  m_ActiveTab.v0 = 2;
  m_ActiveTab.tabName = L"all_btn";
}

CGameListPane::~CGameListPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CGameListPane::AttachContent(ui::Box* container) {
  LIST_LOG << L"CGameListPane AddToShow";
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  if (ui::ListBox* list = List())
    list->AttachScrollChange(ToWeakCallback([this](ui::EventArgs* a) { return OnListScroll(a); }));
}

ui::ListBox* CGameListPane::List() const {
  return m_pRoot ? dynamic_cast<ui::ListBox*>(m_pRoot->FindSubControl(L"game_list_tlb")) : nullptr;
}

bool CGameListPane::Matches(int kind, const GameInfo& g) {
  static const wchar_t* labels[] = {L"平台", L"Steam", L"Origin", L"Uplay", L"Epic"};
  if (kind == 2) return true;
  if (kind >= 3 && kind <= 7) return ContainsNoCase(g.game_label, labels[kind - 3]);
  if (kind == 8) return g.is_free != 0;
  return false;
}

void CGameListPane::ClearAll() {
  HideAllItems();
  m_Games1.clear();
  m_Games2.clear();
  if (ui::ListBox* list = List()) list->RemoveAll();
}

void CGameListPane::RefreshGameList(const std::string&, const std::vector<GameInfo>& games) {
  ++refresh_count;
  ui::ListBox* list = List();
  if (list) {
    m_BaselineY = list->GetScrollPos().cy;
    m_MaxDistance = m_BaselineY;
  }
  for (const GameInfo& game : games) {
    ui::ListContainerElement* tile = CreateListItemFromXml(L"qzf\\game_acc\\game_mode.xml");
    tile->SetVisible(false);
    if (list) list->Add(tile);
    GameIdAndInfo entry;
    entry.tile = tile;
    entry.game = game;
    entry.logo = dynamic_cast<ui::Label*>(Child(tile, L"game_logo"));
    FillGameItem(entry);
    if (auto* close = Child(tile, L"model_close"))
      close->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnDeleteOftenGame(a); }));
    tile->AttachSelect(ToWeakCallback([this](ui::EventArgs* a) { return OnGameItemClick(a); }));
    tile->AttachUnSelect([tile](ui::EventArgs*) {
      KLOG_INFO(L"log\\umain.log") << L"CGameListPane onUnSelect" << tile->GetUTF8DataID();
      return true;
    });
    if (!list) {
      delete tile;
      continue;
    }
    // Download-only games get a tile that no view reveals.
    if (game.is_download_game == 0) (game.game_type == 0 ? m_Games1 : m_Games2).push_back(entry);
  }
  ShowPage(m_ActiveTab.v0, true);
}

void CGameListPane::FillGameItem(GameIdAndInfo& entry) {
  ui::ListContainerElement* tile = entry.tile;
  tile->SetDataID(std::to_wstring(entry.game.id));
  const std::wstring& pic = entry.game.small_image_path;
  bool skin_picture = pic == L"mainframe_icon\\deafult_game.png" || pic == L"mainframe_icon\\deafult_game_samll.png" ||
                      pic == L"mainframe_icon\\china.png";
  if (entry.logo && !pic.empty() && (skin_picture || IsLoadableImageFile(pic))) entry.logo->SetBkImage(pic);
  auto open = ToWeakCallback([this](ui::EventArgs* a) {
    ui::Control* c = a ? a->pSender : nullptr;
    while (c && !dynamic_cast<ui::ListContainerElement*>(c)) c = c->GetParent();
    if (c) {
      ui::EventArgs up;
      up.pSender = c;
      OnGameItemClick(&up);
    }
    return true;
  });
  if (auto* l = dynamic_cast<ui::Label*>(Child(tile, L"game_name"))) {
    l->SetText(entry.game.title);
    l->AttachButtonDown(open);
  }
  if (auto* l = dynamic_cast<ui::Label*>(Child(tile, L"game_server"))) {
    l->SetText(entry.game.game_info);
    l->AttachButtonDown(open);
  }
}

void CGameListPane::HideAllItems() {
  for (auto* v : {&m_Games1, &m_Games2})
    for (auto& e : *v) e.tile->SetVisible(false);
}

void CGameListPane::ShowNoGame(bool show) {
  if (!m_pRoot) return;
  if (auto* n = m_pRoot->FindSubControl(L"nogame")) n->SetVisible(show);
  if (auto* l = List()) l->SetVisible(!show);
}

std::vector<GameIdAndInfo*> CGameListPane::FilterGames(int kind) {
  std::vector<GameIdAndInfo*> out;
  for (auto* v : {&m_Games1, &m_Games2})
    for (auto& e : *v)
      if (Matches(kind, e.game)) out.push_back(&e);
  return out;
}

void CGameListPane::Reveal(GameIdAndInfo* e, bool often) {
  ui::ListContainerElement* tile = e->tile;
  tile->SetVisible(true);
  tile->DetachEvent(ui::kEventMouseEnter);
  tile->DetachEvent(ui::kEventMouseLeave);
  ui::Control* close = Child(tile, L"model_close");
  if (close) close->SetVisible(false);
  if (!often) {
    tile->AttachMouseEnter([](ui::EventArgs*) { return true; });
    tile->AttachMouseLeave([](ui::EventArgs*) { return true; });
    return;
  }
  tile->AttachMouseEnter([this, tile](ui::EventArgs*) {
    PostDelayedTask(THREAD_UI, tile->ToWeakCallback([tile] {
      if (tile->GetState() == ui::kControlStateHot)
        if (auto* c = Child(tile, L"model_close")) c->SetVisible(true);
    }), hover_delay_ms);
    return true;
  });
  tile->AttachMouseLeave([tile](ui::EventArgs* a) {
    ui::Control* c = Child(tile, L"model_close");
    ui::Window* w = tile->GetWindow();
    ui::Control* under = w ? w->FindControl(a->ptMouse) : nullptr;
    if (c && under != c) c->SetVisible(false);
    return true;
  });
}

void CGameListPane::ShowPage(int kind, bool reload) {
  m_ListKind = kind;
  if (reload) {
    HideAllItems();
    m_Revealed = 0;
    m_MaxDistance = 0;
    if (auto* l = List()) l->SetScrollPosY(0);
  }
  if (kind == 1) {
    if (!CDataCenter::GetInstance()->m_userMgr.m_bLogin) {
      ShowNoGame(true);
      return;
    }
    if (reload) ShowOftenGame();
    else LoadMoreOftenGames();
    return;
  }
  if (reload) ShowFirstPage(kind);
  else LoadGameList(kind);
}

void CGameListPane::ShowFirstPage(int kind) {
  auto entries = FilterGames(kind);
  if (entries.empty()) {
    ShowNoGame(true);
    return;
  }
  ShowNoGame(false);
  unsigned n = 0;
  for (; n < entries.size() && n < (unsigned)page_size; ++n) Reveal(entries[n], false);
  m_Revealed = n;
}

void CGameListPane::LoadGameList(int kind) {
  LIST_LOG << L"CGameListPane LoadGameList" << L"-" << page_size << L"-" << kind << L"-" << 0;
  auto entries = FilterGames(kind);
  if ((int)entries.size() <= page_more_threshold || m_Revealed >= entries.size()) return;
  unsigned end = std::min<unsigned>((unsigned)entries.size(), m_Revealed + page_size);
  for (unsigned i = m_Revealed; i < end; ++i) Reveal(entries[i], false);
  m_Revealed = end;
}

int CGameListPane::CollectOftenGames(std::vector<GameIdAndInfo*>& out) {
  std::list<int32_t> ids;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    ids = dc->m_userSession.UniqueRecentGames();
  }
  for (int id : ids) {
    GameIdAndInfo* found = nullptr;
    for (auto* v : {&m_Games1, &m_Games2}) {
      for (auto& e : *v)
        if (e.game.id == id) {
          found = &e;
          break;
        }
      if (found) break;
    }
    if (found) out.push_back(found);
  }
  return (int)out.size();
}

int CGameListPane::CollectOftenGames(std::list<GameInfo>& out) {
  std::vector<GameIdAndInfo*> entries;
  CollectOftenGames(entries);
  for (auto* e : entries) out.push_back(e->game);
  return (int)entries.size();
}

void CGameListPane::ShowOftenGame() {
  LIST_LOG << L"CGameListPane ShowOftenGame";
  std::vector<GameIdAndInfo*> entries;
  CollectOftenGames(entries);
  if (entries.empty()) {
    ShowNoGame(true);
    return;
  }
  ShowNoGame(false);
  unsigned n = 0;
  for (; n < entries.size() && n < (unsigned)page_size; ++n) Reveal(entries[n], true);
  m_Revealed = n;
}

void CGameListPane::LoadMoreOftenGames() {
  std::vector<GameIdAndInfo*> entries;
  CollectOftenGames(entries);
  if ((int)entries.size() <= page_more_threshold || m_Revealed >= entries.size()) return;
  unsigned end = std::min<unsigned>((unsigned)entries.size(), m_Revealed + page_size);
  for (unsigned i = m_Revealed; i < end; ++i) Reveal(entries[i], true);
  m_Revealed = end;
}

bool CGameListPane::OnListScroll(ui::EventArgs*) {
  ui::ListBox* list = List();
  if (!list) return true;
  int d = list->GetScrollPos().cy - m_BaselineY;
  if (d >= scroll_trigger_px && d > m_MaxDistance) {
    if (m_ActiveTab.v0 == 1) {
      if (CDataCenter::GetInstance()->m_userMgr.m_bLogin) LoadMoreOftenGames();
      else ShowNoGame(true);
    } else {
      LoadGameList(m_ActiveTab.v0);
    }
    m_MaxDistance = d;
  }
  return true;
}

bool CGameListPane::OnGameItemClick(ui::EventArgs* args) {
  int id = TileGameId(args ? args->pSender : nullptr);
  if (id == 0) return true;
  if (m_host && m_host->CurrentGameId() == id) {
    m_host->SelectAccTab(0);
    return true;
  }
  if (!m_host || m_host->ConfirmStopAcc()) {
    PostDelayedTask(THREAD_UI, ToWeakCallback([this, id] { OnGame(id); }), open_delay_ms);
    return true;
  }
  // Declined: the list gets back the selection it had before this pick (the list's select
  // event carries the new and the old index), so that the tile is a new pick at its next press.
  // A list changed meanwhile (the question is modal) keeps what it has.
  ui::ListBox* list = List();
  if (list && args->Type == ui::kEventSelect && list->GetCurSel() == (int)args->wParam &&
      list->GetItemIndex(args->pSender) == (int)args->wParam)
    list->SelectItem((int)args->lParam, false, false);
  return true;
}

void CGameListPane::OnGame(int gameId) {
  LIST_LOG << L"CGameListPane OnGame" << gameId;
  GameInfo game;
  CDataCenter::GetInstance()->m_userSession.FindGame(gameId, game);
  if (m_host) m_host->ShowGame(game);
}

bool CGameListPane::OnDeleteOftenGame(ui::EventArgs* args) {
  ui::Control* c = args ? args->pSender : nullptr;
  while (c && !dynamic_cast<ui::ListContainerElement*>(c)) c = c->GetParent();
  if (!c) return true;
  int id = TileGameId(c);
  c->SetVisible(false);
  int left = CLogicHelper::SaveUserRecentGames(id);
  ShowNoGame(left == 0);
  return false;
}

void CGameListPane::OnGameInfoUpdated(int gameId, const GameInfo& game) {
  for (auto& e : m_Games1) {
    if (e.game.id != gameId) continue;
    e.game.small_image_path = game.small_image_path;
    e.game.large_image_path = game.large_image_path;
    e.game.background_image_path = game.background_image_path;
    if (e.logo && IsLoadableImageFile(game.small_image_path)) e.logo->SetBkImage(game.small_image_path);
    if (m_host) m_host->SetGameLogo(e.game);
  }
  for (auto& e : m_Games2) {
    if (e.game.id != gameId) continue;
    if (e.logo && IsLoadableImageFile(game.small_image_path)) e.logo->SetBkImage(game.small_image_path);
  }
}

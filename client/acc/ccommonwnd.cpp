#include "acc/ccommonwnd.h"

#include <windows.h>

#include <algorithm>

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/engineinterface.h"

#define ACC_LOG KLOG_INFO(L"log\\umain.log")

namespace {
ui::Control* Child(ui::Control* c, const std::wstring& name) {
  auto* box = dynamic_cast<ui::Box*>(c);
  return box ? box->FindSubControl(name) : nullptr;
}
void SetLabel(ui::Control* c, const std::wstring& text) {
  if (auto* l = dynamic_cast<ui::Label*>(c)) l->SetText(text);
}
}  // namespace

// ------------------------------------------------------------------ chooser

CCommonWnd::CCommonWnd(HWND owner, const std::wstring& id, const AccHosts& hosts) : m_owner(owner), m_hosts(hosts) {
  m_strClassName = id;
}

void CCommonWnd::InitWindow() {
  if (m_hosts.popups) m_hosts.popups->CreateSvrNodePanes(dynamic_cast<ui::Box*>(FindControl(L"pane_vb")));
}

void CCommonWnd::ShowWnd() {
  if (!m_owner && m_hosts.prompt) m_owner = m_hosts.prompt->OwnerWindow();
  if (!GetHWND()) Create(m_owner, m_strClassName.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0);
  if (!GetHWND()) return;
  RECT owner_rect{};
  if (m_owner && ::GetWindowRect(m_owner, &owner_rect) && !IsIconic(m_owner)) {
    SetWindowPos(GetHWND(), nullptr, owner_rect.left + 200, owner_rect.top + 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  BindButtons();
  BindTabs();
  FillGroupList();
}

void CCommonWnd::BindButtons() {
  if (auto* b = FindControl(L"dialog_close_btn"))
    b->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      CloseChooser();
      return true;
    }));
  for (const wchar_t* n : {L"custom_combo_bk", L"combo_drop_btn"})
    if (auto* b = FindControl(n))
      b->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
        OpenGroupList();
        return true;
      }));
}

void CCommonWnd::BindTabs() {
  static const wchar_t* tabs[3][2] = {
      {L"select_svr_btn", L"svr_box"}, {L"select_area_btn", L"area_dev"}, {L"select_node_btn", L"node_box"}};
  for (auto& t : tabs) {
    ui::Control* b = FindControl(t[0]);
    if (!b) continue;
    b->SetKeyboardEnabled(false);
    b->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnClickBtn(a); }));
    b->AttachButtonUp(ResetSenderFlagHandler);
    TabModeItem item;
    item.v0 = 0;
    item.tabName = t[0];
    item.listKey = t[1];
    item.tabId = -1;
    m_Tabs.push_back(item);
  }
}

bool CCommonWnd::OnClickBtn(ui::EventArgs* args) {
  std::wstring name = args && args->pSender ? args->pSender->GetName() : L"";
  ACC_LOG << L"CCommonWnd OnClickBtn" << L"---" << name;
  ApplyTab(name);
  return true;
}

void CCommonWnd::SelectTab(const std::wstring& name) { ApplyTab(name); }

void CCommonWnd::ApplyTab(const std::wstring& name) {
  for (const auto& t : m_Tabs) {
    ui::Control* b = FindControl(t.tabName);
    if (!b) continue;
    bool on = t.tabName == name;
    b->SetState(on ? ui::kControlStatePushed : ui::kControlStateNormal);
    b->Invalidate();
    if (auto* mark = Child(b, L"btn_selected")) mark->SetVisible(on);
    if (on) SwitchPane(t.listKey);
  }
}

void CCommonWnd::SwitchPane(const std::wstring& pane) {
  for (const wchar_t* n : {L"svr_box", L"area_dev", L"node_box"})
    if (auto* c = FindControl(n)) c->SetVisible(pane == n);
  bool node = pane == L"node_box";
  for (const wchar_t* n : {L"node_lb_com", L"model_lb_com", L"line2", L"line3", L"custom_combo_bk"})
    if (auto* c = FindControl(n)) c->SetVisible(node);
}

void CCommonWnd::CloseChooser() {
  if (m_owner) {
    ::EnableWindow(m_owner, TRUE);
    ::SetFocus(m_owner);
  }
  ShowWindow(false, false);
}

std::wstring CCommonWnd::GetLineGroupName(int index) {
  static const wchar_t* names[] = {L"中部专线", L"华南专线", L"北方专线", L"西南专线", L"东南专线"};
  return index >= 0 && index < 5 ? names[index] : L"";
}

ui::Combo* CCommonWnd::Combo() const { return dynamic_cast<ui::Combo*>(const_cast<CCommonWnd*>(this)->FindControl(L"mode_combo")); }

void CCommonWnd::OpenGroupList() {
  if (ui::Combo* c = Combo()) c->Activate();
}

void CCommonWnd::FillGroupList() {
  ui::Combo* combo = Combo();
  if (!combo) return;
  ui::ListBox* list = combo->GetListBox();
  list->SetAttribute(L"padding", L"0,12,0,0");
  list->SetAttribute(L"vscrollbar", L"false");
  list->SetAttribute(L"bkcolor", L"black");
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  for (int i = 0; i < 5; ++i) {
    ui::ListContainerElement* entry = CreateListItemFromXml(L"qzf\\svr_area_node\\combo_item.xml");
    entry->SetClass(L"listitem");
    entry->SetName(std::to_wstring(i));
    entry->SetText(GetLineGroupName(i));
    combo->Add(entry);
    SetLabel(Child(entry, L"cm_text"), GetLineGroupName(i));
    entry->AttachSelect(ToWeakCallback([this, i](ui::EventArgs*) {
      // A group picked in the list is the user's choice of its first line.
      if (!m_SelectingGroup && m_hosts.page) m_hosts.page->NoteUserChoice();
      return OnGroupSelect(i);
    }));
    entry->AttachUnSelect(ToWeakCallback([this, i](ui::EventArgs*) { return OnGroupUnselect(i); }));
    if (i == info.accmodel) list->SelectItem(i, false, false);
  }
  auto* spacer = new ui::Control();
  spacer->SetFixedHeight(30);
  combo->Add(spacer);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    RefreshGroupMarks();
    LineRecord record;
    int group = CDataCenter::GetInstance()->m_userSession.FindLineRecord(m_GameId, record) ? record.lineValueB : 0;
    MarkRecommendedGroup(group);
  }), follow_up_ms);
}

void CCommonWnd::MarkRecommendedGroup(int g) {
  ui::Combo* combo = Combo();
  if (!combo) return;
  ui::ListBox* list = combo->GetListBox();
  for (size_t i = 0; i < list->GetCount(); ++i)
    if (auto* entry = dynamic_cast<ui::ListContainerElement*>(list->GetItemAt(i)))
      if (auto* badge = Child(entry, L"c_rec")) badge->SetVisible((int)i == g);
  SelectGroupEntry(g);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this, g] {
    ui::Combo* c = Combo();
    if (!c) return;
    c->SelectItem(g, false);
    OnGroupSelect(g);
  }), follow_up_ms);
}

bool CCommonWnd::OnGroupSelect(int i) {
  m_SelectedGroup = i;
  CNodeWnd* node = m_hosts.popups ? m_hosts.popups->NodeList() : nullptr;
  if (node) {
    node->m_VisibleGroup = i;
    if (!node->m_CurrentMobileVct.empty()) node->SelectLineGroup(i);
  }
  ui::Combo* combo = Combo();
  ui::Control* entry = combo ? combo->GetListBox()->GetItemAt(i) : nullptr;
  if (auto* tip = Child(entry, L"loc_tip")) tip->SetVisible(true);
  CopyGroupToHeader(entry, true);
  if (combo) CDataCenter::GetInstance()->m_engineLogicHelper.m_nLineValueB.store(i);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { RefreshGroupMarks(); }), follow_up_ms);
  return true;
}

bool CCommonWnd::OnGroupUnselect(int i) {
  ui::Combo* combo = Combo();
  ui::Control* entry = combo ? combo->GetListBox()->GetItemAt(i) : nullptr;
  if (auto* tip = Child(entry, L"loc_tip")) tip->SetBkImage(L"file='svr_area_node_icon/option.png' source='0,0,18,18'");
  return true;
}

void CCommonWnd::CopyGroupToHeader(ui::Control* entry, bool rebind) {
  if (!entry) return;
  auto* text = dynamic_cast<ui::Label*>(Child(entry, L"cm_text"));
  SetLabel(FindControl(L"ccm_text"), text ? text->GetText() : L"");
  ui::Control* badge = Child(entry, L"c_rec");
  if (auto* cc = FindControl(L"cc_rec")) cc->SetVisible(badge && badge->IsVisibleSelf());
  if (!rebind) return;
  if (auto* item = FindControl(L"custom_combo")) {
    item->DetachEvent(ui::kEventClick);
    item->DetachEvent(ui::kEventMouseEnter);
    item->DetachEvent(ui::kEventMouseLeave);
    item->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      OpenGroupList();
      return true;
    }));
  }
}

void CCommonWnd::SelectGroupEntry(int g) {
  ui::Combo* combo = Combo();
  if (!combo) return;
  m_SelectingGroup = true;
  combo->GetListBox()->SelectItem(g, false, true);
  m_SelectingGroup = false;
}

void CCommonWnd::RefreshGroupMarks() {
  ui::Combo* combo = Combo();
  if (!combo) return;
  ui::ListBox* list = combo->GetListBox();
  int sel = combo->GetCurSel();
  for (int i = 0; i < 5 && i < (int)list->GetCount(); ++i) {
    ui::Control* entry = list->GetItemAt(i);
    if (auto* tip = Child(entry, L"loc_tip"))
      tip->SetBkImage(i == sel ? L"file='svr_area_node_icon/option.png' source='18,0,36,18'"
                               : L"file='svr_area_node_icon/option.png' source='0,0,18,18'");
    if (auto* l = dynamic_cast<ui::ListContainerElement*>(entry)) l->SetStateTextColor(ui::kControlStateNormal, L"my_color2");
    entry->Invalidate();
  }
}

void CCommonWnd::SelectComboGroup(int g) {
  ui::Combo* combo = Combo();
  if (!combo) return;
  ui::ListBox* list = combo->GetListBox();
  // Only the five group entries count (the spacer after them is no entry).
  int entries = std::min<int>(5, (int)list->GetCount());
  if (g < 0 || g >= entries) return;
  SelectGroupEntry(g);
  combo->SelectItem(g, false);
  combo->Invalidate();
  CopyGroupToHeader(list->GetItemAt(g), false);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { RefreshGroupMarks(); }), follow_up_ms);
}

void CCommonWnd::SetHeaderText(const std::wstring& name, const std::wstring& text) { SetLabel(FindControl(name), text); }

// ------------------------------------------------------------------ server list

CSvrWnd::CSvrWnd(const std::wstring& skin_file, ui::Window* owner, bool, const AccHosts& hosts)
    : UIPaneBase(owner), m_SkinFile(skin_file), m_hosts(hosts) {}
CSvrWnd::~CSvrWnd() = default;

void CSvrWnd::AddChildXml(ui::Box* box) {
  ACC_LOG << L"CSvrWnd AddChildXml";
  ACC_LOG << L"CSvrWnd CreateToShow" << L"---" << m_SkinFile;
  if (!box) {
    m_pRoot = nullptr;
    return;
  }
  m_pRoot = CreateBoxFromXml(m_SkinFile, nullptr);
  box->Add(m_pRoot);
}

ui::Control* CSvrWnd::Tile(int id) const {
  auto* list = m_pRoot ? dynamic_cast<ui::ListBox*>(m_pRoot->FindSubControl(L"svr_list_tlb")) : nullptr;
  if (!list) return nullptr;
  for (size_t i = 0; i < list->GetCount(); ++i)
    if (list->GetItemAt(i)->GetName() == std::to_wstring(id)) return list->GetItemAt(i);
  return nullptr;
}

bool CSvrWnd::CreateSvrList(const GameInfo& game, int keep_current) {
  ACC_LOG << L"CSvrWnd CreateSvrList count" << L"---" << (int)game.areas.size();
  auto* list = m_pRoot ? dynamic_cast<ui::ListBox*>(m_pRoot->FindSubControl(L"svr_list_tlb")) : nullptr;
  if (list) list->RemoveAll();
  m_Servers.clear();
  for (const auto& area : game.areas) {
    ui::ListContainerElement* tile = CreateListItemFromXml(L"qzf\\svr_area_node\\svr_mode.xml");
    if (list) list->Add(tile);
    tile->SetName(std::to_wstring(area.area_id));
    SetLabel(Child(tile, L"game_name"), area.title);
    SelectAttribute s;
    s.id = area.area_id;
    s.kind = 0;
    s.name = area.title;
    m_Servers.push_back(s);
    tile->AttachSelect(ToWeakCallback([this](ui::EventArgs* a) { return OnServerSelect(a); }));
    if (!list) delete tile;
  }
  SelectInitialServer(game, keep_current != 0);
  return true;
}

void CSvrWnd::SetMarked(ui::Control* tile, bool marked) {
  if (!tile) return;
  // The picked server has one look however it was picked (a press, or the record at the list's
  // making): it is the list's selection, which the skin draws in the accent colour, also under
  // the pointer, with dark text. Selected here without a select event.
  if (auto* item = dynamic_cast<ui::ListContainerElement*>(tile)) {
    ui::ListBox* list = item->GetOwner();
    int index = list ? list->GetItemIndex(item) : -1;
    if (!list) item->Selected(marked, false);
    else if (marked) list->SelectItem(index, false, false);
    else if (list->GetCurSel() == index) list->SelectItem(-1, false, false);
  }
  tile->SetBkColor(marked ? L"my_color00FFEE" : L"");
  if (auto* l = dynamic_cast<ui::Label*>(Child(tile, L"game_name")))
    l->SetStateTextColor(ui::kControlStateNormal, marked ? L"my_color20202D" : L"white");
}

void CSvrWnd::SelectInitialServer(const GameInfo& game, bool keep_current) {
  IAccPageHost* page = m_hosts.page;
  if (m_Servers.empty()) {
    SelectAttribute empty;
    empty.kind = 2;
    if (page) page->SetSelectAttribute(empty);
    return;
  }
  m_Servers[0].gameTitle = game.title;
  size_t chosen = 0;
  LineRecord record;
  int wanted = -1;
  if (CDataCenter::GetInstance()->m_userSession.FindLineRecord(game.id, record)) wanted = record.serverId;
  else if (keep_current && page) wanted = page->CurrentServerId();
  if (wanted >= 0)
    for (size_t i = 0; i < m_Servers.size(); ++i)
      if (m_Servers[i].id == wanted) {
        chosen = i;
        break;
      }
  SetMarked(Tile(m_Servers[chosen].id), true);
  if (page) page->SetSelectAttribute(m_Servers[chosen]);
}

bool CSvrWnd::OnServerSelect(ui::EventArgs* args) {
  IAccPageHost* page = m_hosts.page;
  if (!page) return false;
  if (m_Servers.empty() || !args || !args->pSender) return true;
  if (!page->ConfirmStopAcc()) {
    // Declined: the server in use stays the picked one, and the tile pressed is a new pick at
    // its next press.
    if (ui::Control* current = Tile(page->CurrentServerId())) SetMarked(current, true);
    else SetMarked(args->pSender, false);
    return true;
  }
  int id = (int)wcstol(args->pSender->GetName().c_str(), nullptr, 10);
  for (const auto& s : m_Servers) {
    if (s.id == id) {
      SetMarked(Tile(s.id), true);
      page->NoteUserChoice();
      page->ApplyGameSvrMode(id);
      page->SetSelectAttribute(s);
      if (CCommonWnd* chooser = m_hosts.popups ? m_hosts.popups->Chooser() : nullptr) {
        ui::EventArgs press;
        press.pSender = chooser->FindControl(L"select_node_btn");
        if (press.pSender) chooser->OnClickBtn(&press);
      }
    } else {
      SetMarked(Tile(s.id), false);
    }
  }
  return true;
}

// ------------------------------------------------------------------ line list

CNodeWnd::CNodeWnd(const std::wstring& skin_file, ui::Window* owner, bool, const AccHosts& hosts)
    : UIPaneBase(owner), m_SkinFile(skin_file), m_hosts(hosts) {}
CNodeWnd::~CNodeWnd() = default;

CCommonWnd* CNodeWnd::Chooser() const { return m_hosts.popups ? m_hosts.popups->Chooser() : nullptr; }

ui::ListBox* CNodeWnd::List() const {
  return m_pContent ? dynamic_cast<ui::ListBox*>(m_pContent->FindSubControl(L"mobile_list_tlb")) : nullptr;
}

void CNodeWnd::BindIspButtons() {
  static const std::pair<const wchar_t*, int> views[] = {
      {L"recommend_mobile_btn", 0}, {L"dx_mobile_btn", 1}, {L"yd_mobile_btn", 2}, {L"lt_mobile_btn", 3}, {L"other_mobile_btn", 4}};
  if (!m_pContent) return;
  for (const auto& v : views) {
    ui::Control* b = m_pContent->FindSubControl(v.first);
    if (!b) continue;
    b->SetKeyboardEnabled(false);
    int view = v.second;
    b->AttachButtonDown(ToWeakCallback([this, view](ui::EventArgs*) {
      ShowLineView(view);
      return false;
    }));
    b->AttachButtonUp(ResetSenderFlagHandler);
    ControlBinding cb;
    cb.name = v.first;
    cb.control = b;
    cb.v0 = 0;
    cb.v1 = view;
    cb.v2 = -1;
    m_ViewButtons.push_back(cb);
  }
  if (ui::Control* ok = m_pContent->FindSubControl(L"select_node_ok"))
    ok->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (m_hosts.prompt) ::SetFocus(m_hosts.prompt->OwnerWindow());
      if (CCommonWnd* chooser = Chooser()) chooser->CloseChooser();
      return true;
    }));
}

void CNodeWnd::ClearLists(bool all) {
  if (all) m_AllLines.clear();
  m_CurrentMobileVct.clear();
  m_Scratch.clear();
  m_Items.clear();
  if (ui::ListBox* list = List()) list->RemoveAll();
}

bool CNodeWnd::CreateNodeList(GameLineGroup* group) {
  CDataCenter* dc = CDataCenter::GetInstance();
  int region;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    region = dc->m_userSession.m_geoIP.region_code;
  }
  ACC_LOG << L"CNodeWnd CreateNodeList nRegionCode=" << region;
  m_AllLines.clear();
  m_ChosenView = m_ChosenPos = -1;
  auto make = [](const GroupLineInfo& e, int id, int g) {
    SelectAttribute l;
    l.id = id;
    l.lineid = e.lineId;
    l.group = g;
    l.linetype = e.mode;
    l.isp = e.isp;
    l.delay = e.lineValue;
    l.name = e.name;
    l.text3 = e.name;
    l.kind = 2;
    return l;
  };
  if (group) {
    std::lock_guard<std::mutex> lock(dc->m_nodeIdLock);
    if (region != 0) {
      for (int g = 0; g < 5; ++g)
        for (int slot = 0; slot < 5; ++slot) {
          const GroupLineInfo& e = group->fixedLines[g * 5 + slot];
          if (e.lineId == 0) continue;
          m_AllLines.push_back(make(e, e.v0, g));
          dc->m_mapNodeId[e.v0] = e.lineId;
        }
    } else {
      for (int g = 0; g < 5; ++g)
        for (const GroupLineInfo& e : group->lines) {
          if (e.lineId == 0) continue;
          m_AllLines.push_back(make(e, e.lineId, g));
          dc->m_mapNodeId[e.lineId] = e.lineId;
        }
    }
  }
  if (CCommonWnd* chooser = Chooser()) chooser->m_Lines = m_AllLines;
  ShowLineView(0);
  AutoSelectNode(group ? group->recommendGroup : 0);
  return false;
}

bool CNodeWnd::ShowLineView(int view) {
  ui::ListBox* list = List();
  if (!list) return false;
  list->RemoveAll();
  m_Items.clear();
  m_ViewCode = view;
  if (view == 0) BuildRecommendedLines();
  if (m_ChosenView == view) RestoreLineMark();
  return true;
}

void CNodeWnd::BuildRecommendedLines() {
  m_CurrentMobileVct.clear();
  for (const auto& l : m_AllLines)
    if (l.isp == 3) m_CurrentMobileVct.push_back(l);
  // Lines of equal delay keep the engine's order.
  std::stable_sort(m_CurrentMobileVct.begin(), m_CurrentMobileVct.end(),
                   [](const SelectAttribute& a, const SelectAttribute& b) { return a.delay < b.delay; });
  if (!m_CurrentMobileVct.empty())
    while (m_CurrentMobileVct.size() < 5) m_CurrentMobileVct.push_back(m_CurrentMobileVct.front());
  BuildLineItem();
}

void CNodeWnd::BuildLineItem() {
  static const struct {
    const wchar_t* mode;
    const wchar_t* isp;
    const wchar_t* colour;
    const wchar_t* border;
  } modes[4] = {{L"模式一", L"适用于95%的用户环境", L"lightcolor", L"lightcolor"},
                {L"模式二", L"适用于个人/家庭网络环境", L"my_color888888", L"my_colorC8C8C8"},
                {L"模式三", L"适用校园网，单位网环境", L"my_colorA5A5A5", L"my_colorD1D1D1"},
                {L"模式四", L"除部分校园网其他都适用", L"my_colorA5A5A5", L"my_colorD1D1D1"}};
  ui::ListBox* list = List();
  for (auto& line : m_CurrentMobileVct) {
    ui::ListContainerElement* item = CreateListItemFromXml(L"qzf\\svr_area_node\\node_mode_ex.xml");
    item->SetValue("hideselect", 1);
    item->SetValue("id", line.id);
    item->SetValue("linetype", line.linetype);
    item->SetValue("lineid", line.lineid);
    item->SetName(line.text3);
    SetLabel(Child(item, L"line_name"), line.name);
    const wchar_t* isp_names[] = {L"电信", L"联通", L"移动"};
    SetLabel(Child(item, L"ispname"), line.isp >= 0 && line.isp < 3 ? isp_names[line.isp] : L"通用");
    const wchar_t* colour = line.delay >= 90 ? L"mycolorFF5252" : line.delay >= 80 ? L"mycolorFFC43B" : L"mycolor5BE49F";
    if (auto* d = dynamic_cast<ui::Label*>(Child(item, L"delay_time"))) {
      d->SetStateTextColor(ui::kControlStateNormal, colour);
      d->SetText(line.delay == 0 ? L"00" : std::to_wstring(line.delay));
    }
    if (auto* u = dynamic_cast<ui::Label*>(Child(item, L"time_unit"))) u->SetStateTextColor(ui::kControlStateNormal, colour);
    item->SetVisible(line.group == m_VisibleGroup);
    auto* mode_lb = dynamic_cast<ui::Label*>(Child(item, L"mode_lb"));
    auto* isp_lb = dynamic_cast<ui::Label*>(Child(item, L"ispname"));
    if (mode_lb && isp_lb && line.linetype >= 0 && line.linetype < 4) {
      const auto& m = modes[line.linetype];
      mode_lb->SetText(m.mode);
      isp_lb->SetText(m.isp);
      mode_lb->SetStateTextColor(ui::kControlStateNormal, m.colour);
      mode_lb->SetBorderColor(m.border);
    }
    if (list) list->Add(item);
    item->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnLineItemDown(a); }));
    m_Items.push_back(item);
    if (!list) delete item;
  }
  if (!list) m_Items.assign(m_CurrentMobileVct.size(), nullptr);
}

void CNodeWnd::Mark(ui::Control* item, bool marked) {
  if (!item) return;
  item->SetBorderColor(marked ? L"my_color00FFEE" : L"white51");
  if (auto* tip = Child(item, L"loc_tip")) tip->SetVisible(marked);
}

void CNodeWnd::Apply(const SelectAttribute& line) {
  if (m_hosts.page) m_hosts.page->SetSelectAttribute(line);
}

void CNodeWnd::AutoSelectNode(int recommended) {
  ACC_LOG << L"CNodeWnd AutoSelectNode m_CurrentMobileVct.size()= " << (int)m_CurrentMobileVct.size();
  if (m_CurrentMobileVct.empty()) {
    SelectAttribute empty;
    empty.kind = 2;
    Apply(empty);
    return;
  }
  LineRecord record;
  if (CDataCenter::GetInstance()->m_userSession.FindLineRecord(m_GameId, record)) {
    // The record holds the engine's id of the line the game was last accelerated on (the id
    // the start translated the shown one to): the line still offered with that id is chosen
    // again, so the pane shows it and a start uses it.
    for (size_t i = 0; i < m_CurrentMobileVct.size() && i < m_Items.size(); ++i)
      if (m_CurrentMobileVct[i].lineid == record.nodeId && m_Items[i]) {
        ChooseLineAgain(i);
        return;
      }
  }
  size_t candidate = 0;
  for (size_t i = 0; i < m_CurrentMobileVct.size(); ++i)
    if (m_CurrentMobileVct[i].group == recommended) {
      candidate = i;
      break;
    }
  if (m_Items.empty() || !m_Items[candidate]) {
    m_ChosenView = m_ViewCode;
    m_ChosenPos = 0;
    return;
  }
  SelectAttribute line = m_CurrentMobileVct[candidate];
  Mark(m_Items[candidate], true);
  Apply(line);
  if (CCommonWnd* chooser = Chooser()) chooser->SelectComboGroup(line.group);
  SelectLineGroup(line.group);
  m_ChosenView = m_ViewCode;
  m_ChosenPos = 0;
}

void CNodeWnd::ChooseLineAgain(size_t index) {
  const SelectAttribute line = m_CurrentMobileVct[index];
  // The group list's selection may choose the group's first line on its own; the recorded line
  // is applied after it.
  if (CCommonWnd* chooser = Chooser()) chooser->SelectComboGroup(line.group);
  m_VisibleGroup = line.group;
  for (size_t i = 0; i < m_CurrentMobileVct.size() && i < m_Items.size(); ++i) {
    if (!m_Items[i]) continue;
    m_Items[i]->SetVisible(m_CurrentMobileVct[i].group == line.group);
    Mark(m_Items[i], i == index);
  }
  Apply(line);
  m_ChosenView = m_ViewCode;
  m_ChosenPos = static_cast<int>(index);
}

void CNodeWnd::SelectLineGroup(int group) {
  bool first = true;
  for (size_t i = 0; i < m_CurrentMobileVct.size() && i < m_Items.size(); ++i) {
    ui::Control* item = m_Items[i];
    if (!item) continue;
    const SelectAttribute& line = m_CurrentMobileVct[i];
    item->SetVisible(line.group == group);
    if (line.group == group && first) {
      first = false;
      Mark(item, true);
      Apply(line);
    } else {
      Mark(item, false);
    }
  }
}

void CNodeWnd::RestoreLineMark() {
  if (m_ChosenPos < 0) return;
  ui::ListBox* list = List();
  if (!list) return;
  for (size_t i = 0; i < list->GetCount(); ++i) {
    ui::Control* item = list->GetItemAt(i);
    bool on = (int)i == m_ChosenPos;
    item->SetBorderColor(on ? L"my_color00FFDC" : L"white51");
    if (auto* tip = Child(item, L"loc_tip")) tip->SetVisible(on);
  }
}

void CNodeWnd::MarkByName(const std::wstring& name) {
  for (size_t i = 0; i < m_CurrentMobileVct.size() && i < m_Items.size(); ++i) {
    if (m_CurrentMobileVct[i].text3 == name) {
      Mark(m_Items[i], true);
      if (m_hosts.page) m_hosts.page->NoteUserChoice();
      Apply(m_CurrentMobileVct[i]);
      m_ChosenView = m_ViewCode;
      if (auto* le = dynamic_cast<ui::ListContainerElement*>(m_Items[i])) m_ChosenPos = le->GetIndex();
    } else {
      Mark(m_Items[i], false);
    }
  }
}

bool CNodeWnd::OnLineItemDown(ui::EventArgs* args) {
  ui::Control* sender = args ? args->pSender : nullptr;
  IAccPageHost* page = m_hosts.page;
  auto* item = dynamic_cast<ui::ListContainerElement*>(sender);
  ui::Control* tip = Child(item, L"loc_tip");
  CEngineLogicHelper* bridge = &CDataCenter::GetInstance()->m_engineLogicHelper;
  bool accelerating_this = page && m_GameId == bridge->m_nAccGameId.load() && page->IsAccelerating();
  if (!page || accelerating_this || !item || !tip || tip->IsVisibleSelf() || m_ConfirmedGames.count(m_GameId)) {
    ApplyClickedLine(sender);
    return true;
  }
  CCommonWnd* chooser = Chooser();
  HWND over = chooser ? chooser->GetHWND() : m_hosts.prompt ? m_hosts.prompt->OwnerWindow() : nullptr;
  int answer = MessageBoxW(over, L"已为您选择了最优线路，您确定要更换吗？\n更换后可能会增加游戏的延迟哦！", L"Kestrun加速器", MB_OKCANCEL);
  // The item may be gone when a new line group rebuilt the list meanwhile: look it up again.
  std::wstring name = item->GetName();
  std::weak_ptr<nbase::WeakFlag> alive = item->GetWeakFlag();
  if (alive.expired()) return true;
  if (answer == IDOK) {
    m_ConfirmedGames.insert(m_GameId);
    item->SetMouseFocused(false);
    MarkByName(name);
    PostDelayedTask(THREAD_UI, item->ToWeakCallback([item] { item->SetMouseFocused(true); }), follow_up_ms);
  } else {
    PostDelayedTask(THREAD_UI, item->ToWeakCallback([item] { item->Activate(); }), follow_up_ms);
  }
  return true;
}

void CNodeWnd::ApplyClickedLine(ui::Control* sender) {
  if (m_hosts.page && m_hosts.page->ConfirmStopAcc() && !m_CurrentMobileVct.empty() && sender) MarkByName(sender->GetName());
  if (auto* item = dynamic_cast<ui::ListContainerElement*>(sender))
    PostDelayedTask(THREAD_UI, item->ToWeakCallback([item] { item->Activate(); }), follow_up_ms);
}

#include "web/download_page.h"

#include <algorithm>
#include <cwchar>

#include "acc/accshared.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "support/httptransfer.h"
#include "ui/builder.h"
#include "web/download_prompt.h"

std::wstring FirstRegionCode(const std::wstring& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L',', start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 1;
  }
  return L"";
}

namespace {

const wchar_t kMainLog[] = L"log\\umain.log";

ui::Control* NoControl(const std::wstring&) { return nullptr; }

void SetLabel(ui::Control* root, const wchar_t* name, const std::wstring& text) {
  if (auto* l = dynamic_cast<ui::Label*>(root->FindSubControl(name))) l->SetText(text);
}

std::wstring LabelText(ui::Control* root, const wchar_t* name) {
  auto* l = dynamic_cast<ui::Label*>(root->FindSubControl(name));
  return l ? l->GetText() : L"";
}

// Whole-text decimal; anything else gives 0.
int WholeNumber(const std::wstring& text) {
  if (text.empty()) return 0;
  wchar_t* end = nullptr;
  long v = wcstol(text.c_str(), &end, 10);
  return end && *end == 0 ? static_cast<int>(v) : 0;
}

int64_t MembershipLeft() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
  return dc->m_userSession.m_expiredTime.expiry_moment - static_cast<int64_t>(_time64(nullptr));
}

}  // namespace

// --- the downloadable games

CDownloadGameList::CDownloadGameList(CDownloadPage* page, const AccHosts& hosts) : m_page(page), m_hosts(hosts) {}

bool CDownloadGameList::Build() {
  ui::WindowBuilder builder;
  if (!builder.Create(L"qzf\\download\\download_game_list.xml", NoControl, nullptr, this)) return false;
  m_list = dynamic_cast<ui::ListBox*>(FindSubControl(L"download_game_list"));
  return m_list != nullptr;
}

void CDownloadGameList::LoadGamesFromLibrary() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::vector<GameInfo> games;
  std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
  for (const auto* list : {&dc->m_userSession.m_gameList1, &dc->m_userSession.m_gameList2})
    for (const GameInfo& g : *list)
      if (g.is_download_game != 0) games.push_back(g);
  m_games = std::move(games);
}

void CDownloadGameList::BuildListInner(const std::wstring& filter) {
  KLOG_INFO(kMainLog) << " CDownloadGameList::BuildListInner ---> ";
  if (!m_list) return;
  m_list->RemoveAll();
  std::vector<int32_t> freeIds;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    freeIds = dc->m_userSession.m_freeGameIds;
  }
  int listed = 0;
  for (const GameInfo& g : m_games) {
    bool show;
    if (filter == L"free")
      show = std::find(freeIds.begin(), freeIds.end(), g.id) != freeIds.end();
    else if (filter == L"all")
      show = true;
    else if (filter == L"platform")
      show = g.game_label.find(L"平台") != std::wstring::npos;
    else
      show = g.game_label.find(filter) != std::wstring::npos;
    if (!show) continue;
    ui::ListContainerElement* entry = CreateListItemFromXml(L"qzf\\download\\game_mode.xml");
    if (ui::Control* box = entry->FindSubControl(L"gameitem"))
      box->AttachButtonUp(ToWeakCallback([this](ui::EventArgs* a) { return OnDownloadGameClick(a); }));
    SetLabel(entry, L"game_name", g.title);
    if (!g.small_image_path.empty() && IsLoadableImageFile(g.small_image_path)) {
      if (ui::Control* logo = entry->FindSubControl(L"game_logo")) logo->SetAttribute(L"bkimage", g.small_image_path);
    }
    SetLabel(entry, L"game_id", std::to_wstring(g.id));
    if (!g.areas.empty()) {
      const GameAreaInfo& a = g.areas.front();
      SetLabel(entry, L"area_id", std::to_wstring(a.area_id));
      SetLabel(entry, L"region_code", FirstRegionCode(a.include_region_codes));
      SetLabel(entry, L"download_type", std::to_wstring(a.download_type));
      SetLabel(entry, L"game_label", std::to_wstring(a.game_area_explain_id));
      SetLabel(entry, L"game_server", a.download_type == 0 ? L"高速通道下载加速" : L"客户端高速下载");
    } else {
      KLOG_ERROR(kMainLog) << "add game in download list, does not fine area INFO.  " << g.id;
    }
    m_list->Add(entry);
    ++listed;
  }
  m_list->SetVisible(listed > 0);
  if (ui::Control* none = FindSubControl(L"nogamebox")) none->SetVisible(listed == 0);
  KLOG_INFO(kMainLog) << " CDownloadGameList::BuildListInner <--- ";
}

void CDownloadGameList::OpenOnAccPage(int gameId) {
  if (m_hosts.nav) m_hosts.nav->SwitchToPage(L"game_acc_btnb");
  if (m_hosts.page && m_hosts.page->ConfirmStopAcc()) m_hosts.page->OpenGame(gameId);
}

bool CDownloadGameList::OnDownloadGameClick(ui::EventArgs* args) {
  ui::Control* box = args ? args->pSender : nullptr;
  if (!box) return true;
  const std::wstring idText = LabelText(box, L"game_id");
  const int gameId = WholeNumber(idText);
  const int areaId = WholeNumber(LabelText(box, L"area_id"));
  const int regionCode = WholeNumber(LabelText(box, L"region_code"));
  const int downloadType = WholeNumber(LabelText(box, L"download_type"));
  const int explainId = WholeNumber(LabelText(box, L"game_label"));
  const std::wstring name = LabelText(box, L"game_name");
  if (downloadType == 0) {
    KLOG_INFO(kMainLog) << "download game clicked: downlaodtype is 0, go to acc page. " << WideToUtf8(idText);
    OpenOnAccPage(gameId);
    return true;
  }
  if (!CDataCenter::GetInstance()->m_userMgr.m_bLogin) {
    if (m_hosts.nav) m_hosts.nav->ShowLoginWnd(false);
    return true;
  }
  if (MembershipLeft() <= 0) {
    if (m_hosts.prompt) m_hosts.prompt->ShowToast(L"", L"加速时长不足,请充值");
    if (m_hosts.nav) m_hosts.nav->SwitchToPage(L"game_recharge_btnb");
    return true;
  }
  CDownloadPage* page = m_page;
  auto alive = page->GetWeakFlag();
  CDPromptWnd::Open(m_hosts.prompt, [alive, page, explainId, regionCode, gameId, areaId, name](const std::wstring& folder) {
    if (!folder.empty() && !alive.expired()) page->RequestDownload(explainId, regionCode, gameId, areaId, name, folder);
  });
  return true;
}

bool CDownloadGameList::AddDownloadtaskOutside(int gameId) {
  const GameInfo* found = nullptr;
  for (const GameInfo& g : m_games)
    if (g.id == gameId) found = &g;
  if (!found) {
    KLOG_ERROR(kMainLog) << " CDownloadGameList::AddDownloadtaskOutside  did not find it.  " << gameId;
    return false;
  }
  int areaId = 0, regionCode = 0, explainId = 0, downloadType = 0;
  if (!found->areas.empty()) {
    const GameAreaInfo& a = found->areas.front();
    areaId = a.area_id;
    regionCode = WholeNumber(FirstRegionCode(a.include_region_codes));
    explainId = a.game_area_explain_id;
    downloadType = a.download_type;
  }
  if (downloadType == 0) {
    OpenOnAccPage(gameId);
    return false;
  }
  // Requests from other windows are checked like the page's own clicks.
  if (!CDataCenter::GetInstance()->m_userMgr.m_bLogin) {
    if (m_hosts.nav) m_hosts.nav->ShowLoginWnd(false);
    return false;
  }
  if (MembershipLeft() <= 0) {
    if (m_hosts.prompt) m_hosts.prompt->ShowToast(L"", L"加速时长不足,请充值");
    if (m_hosts.nav) m_hosts.nav->SwitchToPage(L"game_recharge_btnb");
    return false;
  }
  m_page->RequestDownload(explainId, regionCode, gameId, areaId, found->title, L"");
  return true;
}

// --- the page

CDownloadPage::CDownloadPage(const AccHosts& hosts, CDownTaskMgr* mgr) : m_hosts(hosts), m_mgr(mgr) {}

bool CDownloadPage::Build() {
  ui::WindowBuilder builder;
  if (!builder.Create(L"qzf\\download\\download.xml", NoControl, nullptr, this)) return false;
  ui::Box* area = dynamic_cast<ui::Box*>(FindSubControl(L"downloadarea"));
  if (!area) return false;
  m_detail = new vyu::CDownloadDetail(m_hosts, m_mgr);
  area->Add(m_detail);
  m_gameList = new CDownloadGameList(this, m_hosts);
  area->Add(m_gameList);
  const bool built = m_detail->Build() && m_gameList->Build();
  m_gameList->SetVisible(false);
  m_gameList->LoadGamesFromLibrary();
  m_detail->on_to_download = [this] { SelectTab(L"all"); };
  for (const wchar_t* name : {L"downloadcontent", L"all", L"platform", L"Steam", L"Origin", L"Uplay", L"Epic", L"free"}) {
    auto* b = dynamic_cast<ui::Button*>(FindSubControl(name));
    if (!b) continue;
    b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) {
      SelectTab(a->pSender->GetName());
      return true;
    }));
    m_tabs.push_back(Tab{b, name});
  }
  return built;
}

void CDownloadPage::ShowContent(const std::wstring& name) {
  m_current = name;
  if (!m_detail || !m_gameList) return;
  if (name == L"downloadcontent") {
    m_detail->SetVisible(true);
    m_detail->ShowGroup(m_detail->CurrentGroup());
    m_gameList->SetVisible(false);
  } else {
    m_detail->SetVisible(false);
    m_gameList->SetVisible(true);
    // The library arrives after the page was made: its downloadable games are read again here.
    m_gameList->LoadGamesFromLibrary();
    m_gameList->BuildListInner(name);
  }
}

void CDownloadPage::SelectTab(const std::wstring& name) {
  for (const Tab& t : m_tabs) {
    if (t.name == name) {
      t.button->SetState(ui::kControlStatePushed);
      t.button->Invalidate();
      ShowContent(name);
    } else {
      t.button->SetState(ui::kControlStateNormal);
      t.button->SetHotAlpha(0);
      t.button->Invalidate();
    }
  }
}

void CDownloadPage::DownloadFromOutside(int gameId) {
  if (!m_gameList) return;
  m_gameList->LoadGamesFromLibrary();
  if (m_gameList->AddDownloadtaskOutside(gameId)) {
    m_detail->SwitchGroup(L"downloading");
    SelectTab(L"downloadcontent");
  }
}

void CDownloadPage::RequestDownload(int explainId, int regionCode, int gameId, int areaId, const std::wstring& name,
                                    const std::wstring& folder) {
  if (m_detail) m_detail->AddTaskGuarded(explainId, regionCode, gameId, areaId, name, folder);
}

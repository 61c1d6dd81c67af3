#include "acc/cgamelistpane.h"

#include "base/logger.h"
#include "datacenter/cdatacenter.h"

CGameListPane::CGameListPane(const std::wstring& skin_file, ui::Window* owner, bool flag) : UIPaneBase(owner) {
  (void)flag;
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CGameListPane::~CGameListPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CGameListPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
}

void CGameListPane::ShowPage(int page, bool) { m_Page = page; }
void CGameListPane::HideAllItems() {}
void CGameListPane::RefreshGameList(const std::string&, const std::vector<GameInfo>& games) {
  ++refresh_count;
  KLOG_DEBUG(L"log\\umain.log") << L"CGameListPane::RefreshGameList " << (int)games.size();
}
int CGameListPane::CollectOftenGames(std::list<GameInfo>& out) { return (int)out.size(); }
bool CGameListPane::OnGameItemClick(ui::EventArgs*) { return true; }
void CGameListPane::ShowOftenGame() {}
void CGameListPane::ShowNoGame(bool) {}
void CGameListPane::OnGameInfoUpdated(int, const GameInfo&) {}

#include "acc/ccommonwnd.h"

#include "datacenter/engineinterface.h"

CCommonWnd::CCommonWnd(HWND owner, const std::wstring& id) : m_owner(owner) { m_strClassName = id; }
void CCommonWnd::InitWindow() {}
void CCommonWnd::ShowWnd() {
  if (!GetHWND()) Create(m_owner, m_strClassName.c_str(), 0xCE0000, 0);
}
void CCommonWnd::SelectTab(const std::wstring&) {}
std::wstring CCommonWnd::GetLineGroupName(int index) {
  static const wchar_t* names[] = {L"中部专线", L"华南专线", L"北方专线", L"西南专线", L"东南专线"};
  return index >= 0 && index < 5 ? names[index] : L"";
}
void CCommonWnd::SelectComboGroup(int index) {
  if (index < 0 || index > 4) return;
  m_SelectedGroup = index;
}

void CCommonWnd::SetHeaderText(const std::wstring& name, const std::wstring& text) {
  if (auto* l = dynamic_cast<ui::Label*>(FindControl(name))) l->SetText(text);
}

CSvrWnd::CSvrWnd(const std::wstring& skin_file, ui::Window* owner, bool) : UIPaneBase(owner) { (void)skin_file; }
CSvrWnd::~CSvrWnd() = default;
void CSvrWnd::AddChildXml(ui::Box* box) {
  if (!box || m_pRoot) return;
  m_pRoot = CreateBoxFromXml(L"qzf\\svr_area_node\\svr.xml", nullptr);
  box->Add(m_pRoot);
}
void CSvrWnd::CreateSvrList(const GameInfo& game, int) { m_GameId = game.id; }

CNodeWnd::CNodeWnd(const std::wstring& skin_file, ui::Window* owner, bool) : UIPaneBase(owner), m_SkinFile(skin_file) {}
CNodeWnd::~CNodeWnd() = default;
void CNodeWnd::BindIspButtons() {}
void CNodeWnd::CreateNodeList(GameLineGroup*) {}
void CNodeWnd::AutoSelectNode() {}
void CNodeWnd::ClearLists(bool all) {
  if (all) m_AllLines.clear();
  m_CurrentMobileVct.clear();
  m_Scratch.clear();
  if (m_pList) m_pList->RemoveAll();
}

#include "acc/csearchpane.h"

CSearchPane::CSearchPane(const std::wstring& skin_file, ui::Window* owner, bool flag) : UIPaneBase(owner) {
  (void)flag;
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CSearchPane::~CSearchPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CSearchPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  m_pSearchBtn = dynamic_cast<ui::Button*>(m_pRoot->FindSubControl(L"search_btn"));
}

CSearchRetWnd::CSearchRetWnd(HWND owner) : m_owner(owner) { m_strClassName = L"uiSearchRet"; }
void CSearchRetWnd::InitWindow() {}
bool CSearchRetWnd::CreateWnd() { return Create(m_owner, L"uiSearchRet", 0xCE0000, 0) != nullptr; }

#include "acc/ctoolwnds.h"

CSetStartGamePathWnd::CSetStartGamePathWnd(HWND owner) : m_owner(owner) { m_strClassName = L"uiGamePath"; }
void CSetStartGamePathWnd::InitWindow() {}
void CSetStartGamePathWnd::ShowWnd() {
  if (!GetHWND()) Create(m_owner, m_strClassName.c_str(), 0xCE0000, 0);
}
void CSetStartGamePathWnd::ShowGamePath(int gameId) { m_GameId = gameId; }
bool CSetStartGamePathWnd::SaveGamePath(int, const std::wstring&) { return false; }

CPlatformListWnd::CPlatformListWnd(HWND owner, CMainFrameHost* main, const std::vector<std::wstring>& launches, int gameId)
    : m_Launches(launches), m_GameId(gameId), m_owner(owner), m_main(main) {
  m_strClassName = L"uiPlatformList";
}
void CPlatformListWnd::InitWindow() {}
void CPlatformListWnd::ShowWnd() {
  if (!GetHWND()) Create(m_owner, m_strClassName.c_str(), 0xCE0000, 0);
}

CRepairToolWnd::CRepairToolWnd(HWND owner, const std::wstring& id) : m_owner(owner), m_id(id) { m_strClassName = id; }
void CRepairToolWnd::InitWindow() {}
void CRepairToolWnd::InitDnsChoices() {
  if (!GetHWND()) Create(m_owner, m_id.c_str(), 0xCE0000, 0);
}

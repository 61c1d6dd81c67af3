#include "ui/cuimanager.h"

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/csearchpane.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "ui/cmainframehost.h"
#include "web/cloginwnd.h"

CUIManager::CUIManager() { m_state.owner = this; }

CUIManager* CUIManager::GetInstance() {
  static CUIManager* instance = [] {
    auto* m = new CUIManager();
    CDataCenter* dc = CDataCenter::GetInstance();
    dc->m_pEvnCallBack = m;
    dc->m_engineLogicHelper.m_pEvnCallBack = m;
    return m;
  }();
  return instance;
}

void CUIManager::ResetForTest() {
  for (auto& [key, w] : m_state.windowRegistry) {
    if (!w) continue;
    if (w->GetHWND() && IsWindow(w->GetHWND())) w->Destroy();
    delete w;  // registered windows keep their object after destruction (final message no-op)
  }
  m_state.windowRegistry.clear();
  m_state.stopped = false;
  m_state.initDone = m_state.showRequested = false;
  for (bool& p : m_state.pending) p = false;
  tokenReady = false;
  delays = UIManagerDelays();
}

CMainFrameHost* CUIManager::GetMainFrameHost() {
  auto it = m_state.windowRegistry.find(kMainFrame);
  if (it == m_state.windowRegistry.end() || !it->second) {
    m_state.windowRegistry[kMainFrame] = new CMainFrameHost(L"uimainframehost");
  }
  return static_cast<CMainFrameHost*>(m_state.windowRegistry[kMainFrame]);
}

CMonitorWnd* CUIManager::GetMonitorWnd() {
  auto it = m_state.windowRegistry.find(kMonitor);
  if (it == m_state.windowRegistry.end() || !it->second) {
    CMainFrameHost* host = GetMainFrameHost();
    auto* mon = new CMonitorWnd(host ? host->GetHWND() : nullptr, host);
    mon->CreateWnd();
    m_state.windowRegistry[kMonitor] = mon;
  }
  return static_cast<CMonitorWnd*>(m_state.windowRegistry[kMonitor]);
}

namespace {
CMainFrameHost* ExistingMain(CUIManager::State& s) {
  auto it = s.windowRegistry.find(CUIManager::kMainFrame);
  return it == s.windowRegistry.end() ? nullptr : static_cast<CMainFrameHost*>(it->second);
}
}  // namespace

CMainFrameHost* CUIManager::ExistingMainFrameHost() { return ExistingMain(m_state); }

CMonitorWnd* CUIManager::ExistingMonitorWnd() {
  auto it = m_state.windowRegistry.find(kMonitor);
  return it == m_state.windowRegistry.end() ? nullptr : static_cast<CMonitorWnd*>(it->second);
}

void CUIManager::OnEvnBack(EvnData evn) {
  if (m_state.stopped.load()) {
    FreeEvnText(evn);
    return;
  }
  if (evn.id < 1 || evn.id > 44) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  CMainFrameHost* main = ExistingMain(m_state);
  switch (evn.id) {
    case EVN_INIT: {
      OutputDebugStringA("CUIManager::OnEvnBack --------------------------  EVN_INIT");
      size_t n = dc->m_userSession.m_gameList1.size() + dc->m_userSession.m_gameList2.size();
      if (main && main->m_pGameAccPane) main->m_pGameAccPane->SetGameCount((int)n);
      m_state.initDone = true;
      if (m_state.showRequested) ShowStep();
      break;
    }
    case EVN_GROUPLINE_READY:
      OnGroupLineReady(evn);
      break;
    case EVN_ACCOUNT_PAGES_RELOAD:
      tokenReady = true;
      if (main) {
        main->ReloadCenterPage();
        if (main->m_pLoginWnd && main->m_pLoginWnd->m_bBindPhonePending)
          main->m_pLoginWnd->LoadBindPhonePage(dc->GetUserCopy().m_webToken);
      }
      PostTask(THREAD_UI, ToWeakCallback([this] { OnEvnBack(EvnData{EVN_UPDATE_CHECKED, 0, 0}); }));
      break;
    case EVN_USERINFO_UPDATE:
      if (main) main->UpdateExpireTime();
      break;
    case EVN_NET_QUALITY:
      if (main && main->m_pCurrentAccPane) main->m_pCurrentAccPane->OnNetQualityTick();
      GetMonitorWnd()->OnNetQualityTick();
      break;
    case EVN_GET_NEWS:
      if (main) {
        if (main->m_pMainPage) main->m_pMainPage->ShowAdvertise();
        if (main->m_pCurrentAccPane) main->m_pCurrentAccPane->ShowAdvertise();
        PostTask(THREAD_UI, ToWeakCallback([this] { OnEvnBack(EvnData{EVN_SHOW_CLIENT_ADV, 0, 0}); }));
        PostDelayedTask(THREAD_UI, ToWeakCallback([this] { OnEvnBack(EvnData{EVN_SHOW_LOGIN_POPUPS, 0, 0}); }),
                        delays.popups_after_news_ms);
      } else {
        KLOG_INFO(L"log\\umain.log") << L" CUIManager::EVN_GET_NEWS  pMainHost null ";
      }
      break;
    case EVN_ENGIN_ACC_RESULT:
      if (main && main->m_pCurrentAccPane) main->m_pCurrentAccPane->OnEnginAccRes(evn.LParam);
      break;
    case EVN_AVATAR_READY:
      dc->m_userMgr.m_avatarPath = dc->m_userMgr.m_downAvatarPath;
      if (main) main->LoadUserAvatar();
      break;
    case EVN_MONITOR_TEXT:
      OnMonitorText(evn);
      break;
    case EVN_GAMEINFO_UPDATED: {
      if (main && main->m_pGameListPane) {
        GameInfo game;
        if (dc->m_userSession.FindGame(evn.LParam, game)) {
          // The game list pane's refresh of one game comes with the game list window.
        }
      }
      break;
    }
    case EVN_LOGIN_ELSEWHERE:
      if (main) main->OnLoginElsewhere();
      break;
    case EVN_GAMELIST_REFRESH:
      // Only while the game refresh gate is set, which no part of the client sets.
      if (main && dc->m_bGameRefreshGate) main->RefreshGameList();
      break;
    case EVN_NEWS_LIST:
      if (main && main->m_pMainPage) main->m_pMainPage->RequestContent();
      break;
    case 32:
      if (main && main->m_pMainPage) main->m_pMainPage->UpdateReadState();
      break;
    case EVN_NEWS_DETAIL:
      break;  // the announcement window comes with the home page's banner page
    case 35:
      if (main) {
        main->ShowToast(L"", L"      登录失败");
        main->ShowLoginWnd(false);
      }
      break;
    case EVN_LOGOUT:
      if (main) {
        main->Logout();
        main->ShowLoginWnd(true);
      }
      break;
    case EVN_QRCODE_READY:
      if (main) {
        main->m_bQrCodeRequested = true;
        main->ShowLoginWnd(false);
      }
      break;
    case EVN_LOGIN_EXPIRED:
      if (main) main->OnLoginExpired();
      break;
    case EVN_ACC_MODE_CHANGED:
      if (main && main->m_pCurrentAccPane) main->m_pCurrentAccPane->OnAccModeChanged(evn.LParam);
      break;
    case EVN_SHOW_MAINWND:
      m_state.showRequested = true;
      if (m_state.initDone) ShowStep();
      break;
    case EVN_SHOW_CLIENT_ADV:
      RaiseChain(0, delays.advert_check_ms, &CUIManager::CheckClientAdvert);
      break;
    case EVN_UPDATE_CHECKED:
      RaiseChain(1, delays.update_check_ms, &CUIManager::OnUpdateChecked);
      break;
    case EVN_SHOW_LOGIN_POPUPS:
      RaiseChain(2, delays.popup_check_ms, &CUIManager::CheckLoginPopups);
      break;
    case EVN_REBUY_STATE:
      if (main && main->m_pLeftNavPane) {
        if (ui::Control* b = main->m_pLeftNavPane->repurchase_btn()) b->SetVisible(evn.LParam > 0);
      }
      break;
    default:
      // Dropped; a heap text travels with 19, 20 and 28 and is freed here.
      FreeEvnText(evn);
      break;
  }
}

void CUIManager::RaiseChain(int index, int delay_ms, void (CUIManager::*check)()) {
  // One chain per event: a raise while this chain's next pass is pending is absorbed, so a
  // repeated event 6 or 11 never starts a second endless chain.
  if (m_state.pending[index]) return;
  m_state.pending[index] = true;
  bool posted = PostDelayedTask(THREAD_UI, ToWeakCallback([this, index, check] {
    m_state.pending[index] = false;
    (this->*check)();
  }), delay_ms);
  if (!posted) m_state.pending[index] = false;
}

void CUIManager::ShowStep() {
  CDataCenter* dc = CDataCenter::GetInstance();
  PostDelayedTask(THREAD_UI, ToWeakCallback([this, dc] {
    CMainFrameHost* main = ExistingMain(m_state);
    if (!main || !main->m_pGameListPane) return;
    main->m_pGameListPane->RefreshGameList(dc->m_userSession.m_gameListText1, dc->m_userSession.m_gameList1);
    main->m_pGameListPane->RefreshGameList(dc->m_userSession.m_gameListText2, dc->m_userSession.m_gameList2);
    main->ShowOftenGames();
  }), delays.show_step_refresh_ms);
  ForceForeground();
  if (CMainFrameHost* main = ExistingMain(m_state)) main->ShowPendingLoginWnd();
}

void CUIManager::ForceForeground() {
  CMainFrameHost* main = GetMainFrameHost();
  if (!main || !main->GetHWND()) return;
  main->ShowWindow(true, true);
  main->CenterWindow();
  HWND h = main->GetHWND();
  SetActiveWindow(h);
  HWND fg = GetForegroundWindow();
  DWORD fg_thread = GetWindowThreadProcessId(fg, nullptr);
  AttachThreadInput(fg_thread, GetCurrentThreadId(), TRUE);
  if (!IsWindowVisible(h)) ShowWindow(h, SW_SHOW);
  SetForegroundWindow(h);
  BringWindowToTop(h);
  BringWindowToTop(h);
  SetForegroundWindow(h);
  SwitchToThisWindow(h, TRUE);
  AttachThreadInput(fg_thread, GetCurrentThreadId(), FALSE);
}

void CUIManager::OnGroupLineReady(const EvnData& evn) {
  CDataCenter* dc = CDataCenter::GetInstance();
  int32_t server = (int32_t)(evn.RParam & 0xFFFFFFFF);
  if (evn.LParam != 0 && server != 0) {
    KLOG_INFO(L"log\\umain.log") << L" CUIManager::EVN_GROUPLINE_READY evn.LParam= " << evn.LParam
                                 << L"  evn.RParam" << (long long)evn.RParam;
    GameLineGroup* group = dc->m_userSession.FindGroupLine(evn.LParam, server);
    CMainFrameHost* main = ExistingMain(m_state);
    if (main && main->m_pNodeWnd) main->m_pNodeWnd->CreateNodeList(group);
    return;
  }
  if (evn.LParam == 0 && evn.RParam == 0) {
    KLOG_INFO(L"log\\umain.log") << L" CUIManager::EVN_GROUPLINE_READY  evn.LParam==0 && 0 == evn.RParam ";
    if (!dc->m_userMgr.m_bLogin) {
      if (CMainFrameHost* main = GetMainFrameHost()) main->ShowLoginWnd(false);
    }
  }
}

void CUIManager::OnMonitorText(EvnData& evn) {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string* text = reinterpret_cast<std::string*>(evn.RParam);
  CMonitorWnd* mon = GetMonitorWnd();
  if (mon && mon->GetLogView() && !dc->m_userSession.m_monitorTexts.empty() && text) {
    mon->AppendLog(Utf8ToWide(*text));
  }
  FreeEvnText(evn);  // the handler owns the text in every case
}

namespace {
int AudienceValue(CDataCenter* dc) {
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  return list.empty() ? -1 : list.front().v188;
}
}  // namespace

void CUIManager::CheckClientAdvert() {
  if (m_state.stopped.load()) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  CMainFrameHost* main = ExistingMain(m_state);
  if (main && main->GetHWND() && IsWindowVisible(main->GetHWND())) {
    if (dc->m_userSession.m_adverts[2].adverts.empty()) return;
    int audience = AudienceValue(dc);
    if (audience == 0) {
      if (!tokenReady) main->ShowClientAdvert();
      return;
    }
    if (audience == 1) {
      if (tokenReady && !dc->m_userMgr.mobile_num.empty()) {
        main->ShowClientAdvert();
        return;
      }
      OnEvnBack(EvnData{EVN_SHOW_CLIENT_ADV, 0, 0});
      return;
    }
    return;
  }
  OnEvnBack(EvnData{EVN_SHOW_CLIENT_ADV, 0, 0});
}

void CUIManager::CheckLoginPopups() {
  if (m_state.stopped.load()) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  CMainFrameHost* main = ExistingMain(m_state);
  if (main && main->GetHWND() && IsWindowVisible(main->GetHWND()) && tokenReady && !dc->m_userMgr.mobile_num.empty()) {
    if (dc->m_userSession.m_adverts[2].adverts.empty() || AudienceValue(dc) == 0) main->ShowRecommendPopup();
    return;
  }
  OnEvnBack(EvnData{EVN_SHOW_LOGIN_POPUPS, 0, 0});
}

void CUIManager::OnUpdateChecked() {
  if (m_state.stopped.load()) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  // The tool settings are refreshed on THREAD_PROTO, one request at a time: the UI thread never
  // waits on the network.
  static std::atomic<bool> refreshing{false};
  if (!refreshing.exchange(true)) {
    if (!PostTask(THREAD_PROTO, [dc] {
          CLogicHelper::GetToolSetting(dc);
          refreshing = false;
        }))
      refreshing = false;
  }
  CMainFrameHost* main = ExistingMain(m_state);
  if (dc->m_userMgr.m_bLogin && dc->m_userMgr.is_bind != 0 && tokenReady && main && dc->m_userSession.m_startFlags[0] == 0) {
    std::wstring folder = win32::ModuleFolder();
    wchar_t params[64];
    swprintf(params, 64, L"-h%u -xKestrun.exe", (unsigned)(uintptr_t)main->GetHWND());
    std::wstring program = folder + L"updater.exe";
    std::wstring p = params;
    if (PathFileExistsW((folder + L"Pelliton.dll").c_str()) && PathFileExistsW((folder + L"Dravik.dll").c_str())) {
      PostTask(THREAD_UI, main->ToWeakCallback([main, program, p] {
        ShowWindow(main->GetHWND(), SW_SHOW);
        main->RunUpdater(program, p);
      }));
    } else {
      DeleteFileW((folder + L"gamelib\\GameLibrarys1.xml").c_str());
      ShellExecuteW(nullptr, L"open", program.c_str(), p.c_str(), nullptr, SW_SHOW);
    }
    return;
  }
  OnEvnBack(EvnData{EVN_UPDATE_CHECKED, 0, 0});
}

void CUIManager::ExitTask() {
  CDataCenter* dc = CDataCenter::GetInstance();
  // Release (when loaded and exported) and the bound games saved, then the UI loop ends.
  dc->m_engineLogicHelper.ExitEngine();
  if (!PostTask(THREAD_UI, [] { PostQuitMessage(0); })) PostQuitMessage(0);
}

void CUIManager::ShowMainWindow() {
  CMainFrameHost* main = GetMainFrameHost();
  if (!main) return;
  main->Create(nullptr, L"uimainframehost", 0xCE0000, 0);
  main->ShowWindow(false, true);
  std::wstring ini = win32::ModuleFolder() + L"config.ini";
  ClientConfig& config = CDataCenter::GetInstance()->m_clientConfig;
  // The key as the store holds it: a write of it still on its way counts.
  std::string value;
  std::wstring pending;
  if (config.Writer().Pending(ini, L"test", L"notipswnd", &pending)) {
    value = WideToGbk(pending);
  } else {
    char text[1025] = {0};
    GetPrivateProfileStringA("test", "notipswnd", "", text, 1024, WideToGbk(ini).c_str());
    value = text;
  }
  if (value.empty() || atoi(value.c_str()) != 0) return;
  {
    CTestTipsWnd tips;
    tips.Create(main->GetHWND(), L"uiTestTips", 0xCE0000, 0);
    if (tips.GetHWND()) {
      RECT owner;
      ui::UiRect base = ui::Screen::GetWorkArea();
      if (main->GetHWND() && !IsIconic(main->GetHWND()) && GetWindowRect(main->GetHWND(), &owner))
        base = ui::UiRect(owner.left, owner.top, owner.right, owner.bottom);
      SetWindowPos(tips.GetHWND(), nullptr, base.left + 296, base.top + 173, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      tips.ShowWindow(true, true);
      tips.ShowModal();
    }
  }
  // Through the store's writer: the UI thread never waits for the file's lock.
  config.WriteKey(ini, L"test", L"notipswnd", L"1");
}

// A host for panes and popups in tests: a plain window on the main window's skin (for its
// containers) that implements every host interface and records what it is asked.
// UI thread only.
#pragma once
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/uiwndbase.h"
#include "ui/control.h"
#include "ui/imainmenuhost.h"

namespace fakehost {

class FakeHost : public UIWndBase,
                 public IPromptHost,
                 public INavigationHost,
                 public IAccPageHost,
                 public IAccPopupHost,
                 public IMainMenuHost {
 public:
  std::wstring GetSkinFile() override { return L"mainframe\\mainframe.xml"; }
  void OnFinalMessage(HWND) override {}  // owned by the test

  FrameHosts Hosts() {
    FrameHosts h;
    h.prompt = this;
    h.nav = this;
    h.page = this;
    h.popups = this;
    h.menu = this;
    return h;
  }
  size_t Count(const std::wstring& call) const { return std::count(calls.begin(), calls.end(), call); }

  std::vector<std::wstring> calls;
  int modal_answer = 2;
  bool confirm_stop = true;
  bool accelerating = false;
  std::function<void()> version_passed;  // what CheckVersion was given, run by the test

  // IPromptHost
  int ShowModalPrompt(std::wstring text, std::wstring ok_text) override {
    calls.push_back(L"ShowModalPrompt " + text + L"|" + ok_text);
    return modal_answer;
  }
  bool ShowPrompt(std::wstring text) override {
    calls.push_back(L"ShowPrompt " + text);
    return true;
  }
  void ShowToast(std::wstring, std::wstring text) override { calls.push_back(L"ShowToast " + text); }
  int ShowSuccessToast(std::wstring, std::wstring text) override {
    calls.push_back(L"ShowSuccessToast " + text);
    return 0;
  }
  HWND OwnerWindow() const override { return GetHWND(); }

  // INavigationHost
  void SwitchToPage(const std::wstring& name) override { calls.push_back(L"SwitchToPage " + name); }
  bool ShowDownloadGame(int) override { return false; }
  void SetUserName(const std::wstring&) override {}
  void ShowUserInfo() override {}
  void ShowLoginWnd(bool request_qr, ui::Control*) override {
    calls.push_back(request_qr ? L"ShowLoginWnd 1" : L"ShowLoginWnd 0");
  }
  void AfterLogin() override {}
  void Logout() override { calls.push_back(L"Logout"); }
  void OnLoginExpired() override { calls.push_back(L"OnLoginExpired"); }
  void CheckVersion(const std::wstring& caller, std::function<void()> passed, ui::Control* origin) override {
    calls.push_back(L"CheckVersion " + caller + L"|" + (origin ? origin->GetName() : L""));
    version_passed = std::move(passed);
  }
  void ShowCenterWnd(ui::Control*) override {}
  void ShowRechargeWnd(std::string, ui::Control*) override {}
  bool ShowRechargeTipsWnd() override {
    calls.push_back(L"ShowRechargeTipsWnd");
    return true;
  }
  void ShowRepurchaseWnd(ui::Control*) override {}
  void ShowRealNameAuthorWnd(ui::Control*) override {}
  void ShowNoRealNameAuthorWnd(ui::Control*) override {}
  bool IsMainWindowShown() const override { return true; }
  std::function<void()> BindToHost(std::function<void()> step) override { return ToWeakCallback(std::move(step)); }

  // IAccPageHost
  bool IsAccelerating() const override { return accelerating; }
  int CurrentGameId() const override { return 0; }
  int CurrentServerId() const override { return 0; }
  bool ConfirmStopAcc() override {
    calls.push_back(L"ConfirmStopAcc");
    return confirm_stop;
  }
  void StopAcc() override {}
  void SelectAccTab(int kind) override { calls.push_back(L"SelectAccTab " + std::to_wstring(kind)); }
  void RetBeforeGamePane() override { calls.push_back(L"RetBeforeGamePane"); }
  void OpenGame(int) override {}
  void ShowGame(const GameInfo&) override {}
  void SetGameLogo(const GameInfo&) override {}
  void FilterGameList(const TabModeItem&) override {}
  void RefreshGameList() override {}
  bool SetSelectAttribute(const SelectAttribute&) override { return false; }
  void ApplyGameSvrMode(int) override {}
  void NoteUserChoice() override { calls.push_back(L"NoteUserChoice"); }
  void ApplyAccModel(int, const std::wstring&, bool) override {}

  // IAccPopupHost
  void ShowCommonWnd(const std::wstring& tab) override { calls.push_back(L"ShowCommonWnd " + tab); }
  CCommonWnd* Chooser() const override { return nullptr; }
  void CreateSvrNodePanes(ui::Box*) override {}
  CSvrWnd* ServerList() const override { return nullptr; }
  CNodeWnd* NodeList() const override { return nullptr; }
  void ClearNodeLists(bool all) override { calls.push_back(all ? L"ClearNodeLists 1" : L"ClearNodeLists 0"); }
  void SetCurrentGame(int game_id) override { calls.push_back(L"SetCurrentGame " + std::to_wstring(game_id)); }
  CPlatformListWnd* ShowPlatformListWnd(const std::vector<std::wstring>&, int) override { return nullptr; }
  CSetStartGamePathWnd* ShowSetStartGamePathWnd() override { return nullptr; }
  void ShowOtherProcessWnd(const std::vector<std::wstring>&) override {}
  void ShowAdvertWnd() override {}
  CMonitorWnd* Monitor() override { return nullptr; }
  void ShowGameReportWnd() override {}

  // IMainMenuHost
  bool ShowUserInfoMenu() override { return false; }
  void ShowRechargeButtons(bool) override {}
  void ShowRepairTool() override { calls.push_back(L"ShowRepairTool"); }
  void ShowAboutWnd() override { calls.push_back(L"ShowAboutWnd"); }
  void ShowSettingsWnd() override { calls.push_back(L"ShowSettingsWnd"); }
  void RefreshDownloadPage() override {}
  void ExitClient() override { calls.push_back(L"ExitClient"); }
};

}  // namespace fakehost

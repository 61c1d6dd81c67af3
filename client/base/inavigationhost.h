// INavigationHost: what a pane or popup asks of the main window to move the user elsewhere: the
// pages of the navigation bar, the user block of the bar, the login cycle, the version check and
// the openers of the account's web windows (personal centre, recharge, time used up, repurchase,
// real-name verification).
//
// Implemented by the main window; whoever creates a pane or popup passes it in, and the host
// outlives what it hosts. UI thread only; a step coming back from another thread after its
// window closed reaches the host only through BindToHost.
#pragma once
#include <functional>
#include <string>

namespace ui {
class Control;
}

class INavigationHost {
 public:
  // Selects the navigation button of that name ("game_acc_btnb", "recharge_btnb",
  // "game_download_btnb", "game_recharge_btnb") and shows its page.
  virtual void SwitchToPage(const std::wstring& button_name) = 0;
  // Shows the download page and asks it for the game's download; false when there is none.
  virtual bool ShowDownloadGame(int game_id) = 0;
  // The navigation bar's user-name label and the logged-in user's block.
  virtual void SetUserName(const std::wstring& name) = 0;
  virtual void ShowUserInfo() = 0;

  // The login cycle. `origin`, the control that asked (null: none), shows it is pending while a
  // check or a request is out.
  virtual void ShowLoginWnd(bool request_qr, ui::Control* origin = nullptr) = 0;
  virtual void AfterLogin() = 0;
  virtual void Logout() = 0;
  virtual void OnLoginExpired() = 0;
  // Runs `passed` once the client is known to be new enough (at once when known); the
  // version-low window instead when it is too old. `caller` names the step.
  virtual void CheckVersion(const std::wstring& caller, std::function<void()> passed, ui::Control* origin = nullptr) = 0;

  // The account's web windows.
  virtual void ShowCenterWnd(ui::Control* origin = nullptr) = 0;
  virtual void ShowRechargeWnd(std::string charge_id, ui::Control* origin = nullptr) = 0;  // charge id as UTF-8
  virtual bool ShowRechargeTipsWnd() = 0;
  virtual void ShowRepurchaseWnd(ui::Control* origin = nullptr) = 0;
  virtual void ShowRealNameAuthorWnd(ui::Control* origin = nullptr) = 0;
  virtual void ShowNoRealNameAuthorWnd(ui::Control* origin = nullptr) = 0;

  // True while the main window exists and is shown (a page waiting to show waits for it).
  virtual bool IsMainWindowShown() const = 0;
  // `step` bound to the host's life: it does nothing once the host is gone.
  virtual std::function<void()> BindToHost(std::function<void()> step) = 0;

 protected:
  ~INavigationHost() = default;
};

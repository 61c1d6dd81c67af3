// CLeftNavigationBarPane: the strip on the left of the main window (skin
// "qzf/left_navigation_bar/navigation_bar.xml"): who is logged in (head image, name, the
// membership expiry or the account number) or the login button, the navigation buttons between
// the home page ("mainbox") and the acceleration page ("acc_pane"), and the recharge,
// repurchase and feedback buttons.
//
// The membership countdown never decrements a shared count: the service API stores the
// remaining seconds with the monotonic time of its reply, and every tick shows the stored value
// less the time elapsed since (one tick a second, the first at once, each showing the seconds
// left at the end of its second), so the bar and the user menu agree and a refresh simply
// restarts from the new reply.
//
// Every period (the 1000 ms tick, the 1000 ms debounce) is a parameter with that default.
// UI thread only; the tick is bound to the bar's timer flag and to the bar itself. Its service
// requests (card renewal, customer-service settings, membership times) run on THREAD_PROTO, one
// of each kind at a time, the clicked button pending meanwhile.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/proto_call.h"
#include "base/uiwndbase.h"
#include "ui/imainmenuhost.h"
#include "nbase/callback.h"
#include "ui/control.h"

// The membership seconds left now: the stored reply value less the whole seconds elapsed since
// it arrived (64-bit, 0 when below). Any thread (read under the session's lock).
int64_t MembershipSecondsLeft();
// The stored expiry date text ("%Y-%m-%d" of the end; empty when nothing remains).
std::string MembershipExpiryDate();
// "%02d:%02d:%02d" of seconds (hours may pass 23).
std::wstring FormatClock(int64_t seconds);

class CLeftNavigationBarPane : public UIPaneBase {
 public:
  // Builds the content from `skin_path`; AddToShow attaches it. `owner` holds the pages the
  // bar switches; the hosts (each may be null) outlive the bar.
  CLeftNavigationBarPane(const std::wstring& skin_path, ui::Window* owner, const FrameHosts& hosts);
  ~CLeftNavigationBarPane() override;

  void AddToShow(ui::Box* container) override;
  // Marks the navigation button and shows its page; "game_recharge_btnb" opens the recharge
  // window instead, as its click does (debounced the same way), and leaves the marks alone.
  void SwitchToPage(const std::wstring& button_name);
  void SetUserName(const std::wstring& text);
  void SetHeadImage(const std::wstring& path);
  void SetLoginState(bool logged_in);
  void ShowUserInfo();
  void ShowLoggedOut();
  void UpdateExpireText();  // one countdown tick (re-arms itself)

  ui::Control* repurchase_btn() const;
  ui::Control* root() const { return m_root; }
  const std::wstring& current_button() const { return m_currentBtn; }
  bool logged_in() const { return m_bLogin; }

  int tick_ms = 1000;
  int debounce_ms = 1000;

 private:
  struct NavEntry {
    ui::Control* button;
    std::wstring name;
    std::wstring page;
  };
  void BindBtn();
  void BindAndDetail();
  void ShowPage(const std::wstring& page);
  bool OnNavButtonDown(ui::EventArgs* args);
  bool OnNavButtonEnter(ui::EventArgs* args);
  bool OnNavButtonLeave(ui::EventArgs* args);
  bool OnClick(ui::EventArgs* args);
  bool OnHeadEnter(ui::EventArgs* args);
  // Accepts a click when `debounce_ms` passed since the last accepted one (0 always accepts).
  bool Debounce(uint64_t& last);
  ui::Control* Find(const std::wstring& name) const;
  void SetStateOf(ui::Control* button, ui::ControlStateType state, bool hot_alpha_zero);

  FrameHosts m_hosts;
  std::wstring m_currentBtn;
  ui::Control* m_root = nullptr;
  std::weak_ptr<nbase::WeakFlag> m_rootAlive;
  bool m_attached = false;
  std::vector<NavEntry> m_entries;
  nbase::WeakCallbackFlag m_timerFlag;
  bool m_bLogin = false;
  uint64_t m_lastRechargeClick = 0;
  uint64_t m_lastRepurchaseClick = 0;
  ui::Control* m_repurchaseBtn = nullptr;
  uint64_t m_lastHeadClick = 0;
  ProtoCall<int> m_rebuyCall;
  ProtoCall<int> m_problemTypeCall;
  ProtoCall<int> m_updateTimeCall;
};

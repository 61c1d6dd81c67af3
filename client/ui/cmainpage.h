// CMainPage (skin "qzf/main/main.xml"): the home page under "main_btnb": the banner web page,
// the latest announcements with "more", and two adverts. The banner's first completed load
// shows it (50 ms later) and raises event 40, which lets the main window appear. The window
// does not wait for the banner for ever: when the first load has not ended `banner_wait_ms`
// after it began (it stalls, or it failed: a failure is logged), event 40 is raised then and
// the banner shows when a load of it ends. The page raises event 40 once.
//
// The banner page is trusted only while it stays on the service's web hosts: its navigation
// cannot leave them, its bridge calls ("CallCplusLogin", "CallCplusBanner") are honoured only
// from them, and the links it asks to open go to the browser only when they are http or https.
//
// The first constructor is the main window's first cut without a banner: it raises event 40
// `show_delay_ms` after it is made. UI thread only; posted work is bound to the page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/uiwndbase.h"
#include "datacenter/engineinterface.h"

namespace nim_comp {
class CefControlBase;
}
namespace ui {
class ListBox;
}
class CNewsWnd;

// One announcement of the news list.
struct NewsRecord {
  int32_t id = 0;
  std::wstring title;
  std::wstring summary;
  std::wstring date;  // "year-month-day" as the reply writes them
  bool read = false;
};

class CMainPage : public UIPaneBase {
 public:
  explicit CMainPage(ui::Window* owner, int show_delay_ms = 50);
  CMainPage(const std::wstring& skin_path, ui::Window* owner);
  ~CMainPage() override;

  void AddToShow(ui::Box* container) override;
  void RequestContent();   // event 31
  void UpdateReadState();  // event 32
  void ShowAdvertise();    // event 11
  void ShowNewsWnd();
  void ShowNewsContent();  // event 33, handed to the open announcement window
  // The "more" button's work (also the title-bar message button's).
  void OpenNewsList();

  // True when the address lies on one of the service's web hosts (https).
  static bool IsServicePage(const std::wstring& url);

  ui::Control* root() const { return m_root; }
  nim_comp::CefControlBase* banner() const { return m_banner; }
  CNewsWnd* news_wnd() const { return m_pNewsWnd; }
  const std::vector<NewsRecord>& news() const { return m_news; }
  const std::vector<AdvertInfo>& adverts() const { return m_adverts; }

  int show_delay_ms = 50;
  // How long the main window waits for the banner's first load before it appears without it.
  int banner_wait_ms = 8000;

 private:
  void FillList();
  bool OnItemClick(ui::EventArgs* args);
  bool OnAdvertClick(ui::EventArgs* args);
  void OnBannerLoadEnd(int status);
  void OnBannerLoadError(int code);
  void BannerWaitOver();
  void RaiseShowMainWnd();  // event 40, the first time only
  void OnCallLogin(const std::string& params);
  void OnCallBanner(const std::string& params);
  ui::Control* Find(const std::wstring& name) const;

  ui::Control* m_root = nullptr;
  std::weak_ptr<nbase::WeakFlag> m_rootAlive;
  bool m_attached = false;
  nim_comp::CefControlBase* m_banner = nullptr;
  ui::ListBox* m_list = nullptr;
  std::vector<NewsRecord> m_news;
  bool m_qrPending = false;
  std::vector<AdvertInfo> m_adverts;
  ui::Control* m_a1 = nullptr;
  ui::Control* m_a2 = nullptr;
  CNewsWnd* m_pNewsWnd = nullptr;
  bool m_firstLoad = false;
  bool m_showRaised = false;  // event 40 raised
};

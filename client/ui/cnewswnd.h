// CNewsWnd ("standalone news window", skin "broadcast/broadcast.xml"): the announcements on
// the left, the selected one's content in the service's announcement page on the right (over
// verified HTTPS). The page is told "ClientReady" at its first completed load; content chosen
// before that waits and follows right after. Every close, by the close button or otherwise,
// runs the close callback once, so the home page forgets the window. UI thread only; the
// announcement requests run on THREAD_PROTO.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/proto_call.h"
#include "base/uiwndbase.h"
#include "ui/cmainpage.h"

namespace nim_comp {
class CefControlBase;
}

class CNewsWnd : public UIWndBase {
 public:
  CNewsWnd();
  std::wstring GetSkinFile() override { return L"broadcast\\broadcast.xml"; }
  void InitWindow() override;
  LRESULT OnDestroy(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;

  void FillNewsList(const std::vector<NewsRecord>& records);
  void SelectNewsById(const std::wstring& id);
  void ShowNewsContent();
  void ActivateFirstItem();
  void SetCloseCallback(std::function<void(const std::wstring&)> cb) { m_closeCallback = std::move(cb); }

  // The announcement page of the service's web host, with the current time.
  static std::wstring PageAddress();

  bool m_bSelectFirst = false;
  int content_show_delay_ms = 150;
  nim_comp::CefControlBase* content_view() const { return m_pContent; }
  const std::wstring& pending_content() const { return m_pending; }
  ui::ListBox* list() const { return m_list; }

 private:
  void OnLoadEnd(int status);
  void TellPage();
  void SendContent(const std::wstring& content);
  bool OnItemClick(ui::EventArgs* args);
  void Mark(ui::Control* item, bool selected);

  nim_comp::CefControlBase* m_pContent = nullptr;
  nim_comp::CefControlBase* m_pDev = nullptr;
  std::function<void(const std::wstring&)> m_closeCallback;
  std::wstring m_url;
  bool m_bPageNotTold = false;
  ui::ListBox* m_list = nullptr;
  std::vector<NewsRecord> m_news;
  std::wstring m_pending;
  bool m_bFirstLoad = false;
  ProtoCall<std::string> m_announceCall;
};

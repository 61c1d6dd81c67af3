#include "ui/cmainpage.h"

#include "base/logger.h"
#include "base/thread_id.h"
#include "ui/cuimanager.h"

CMainPage::CMainPage(CMainFrameHost* host, int show_delay_ms) {
  // Until the banner page exists: the home page counts as loaded once attached.
  PostDelayedTask(THREAD_UI, ToWeakCallback([] {
    CUIManager::GetInstance()->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
  }), show_delay_ms);
  (void)host;
}
void CMainPage::ShowAdvertise() { KLOG_DEBUG(L"log\\umain.log") << L"CMainPage::ShowAdvertise"; }
void CMainPage::RequestContent() { KLOG_DEBUG(L"log\\umain.log") << L"CMainPage::RequestContent"; }
void CMainPage::UpdateReadState() { KLOG_DEBUG(L"log\\umain.log") << L"CMainPage::UpdateReadState"; }

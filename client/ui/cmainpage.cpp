#include "ui/cmainpage.h"

#include <json/json.h>
#include <windows.h>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "browser/cef_control.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/servicehosts.h"
#include "support/httptransfer.h"
#include "ui/builder.h"
#include "ui/cnewswnd.h"
#include "ui/cuimanager.h"
#include "base/outsidelinks.h"

namespace {

const wchar_t kLog[] = L"log\\umain.log";

bool ParseJson(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

// The host of an http(s) address, lower case; empty for anything else.
std::wstring HostOf(const std::wstring& url, bool* https) {
  std::wstring lower = ToLowerWString(url);
  size_t start = 0;
  if (lower.rfind(L"https://", 0) == 0) {
    start = 8;
    *https = true;
  } else if (lower.rfind(L"http://", 0) == 0) {
    start = 7;
    *https = false;
  } else {
    return L"";
  }
  size_t end = lower.find_first_of(L"/?#", start);
  std::wstring authority = lower.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  if (authority.find(L'@') != std::wstring::npos) return L"";  // no user part: it hides the host
  size_t colon = authority.find(L':');
  return colon == std::wstring::npos ? authority : authority.substr(0, colon);
}

}  // namespace

CMainPage::CMainPage(ui::Window* owner, int show_delay) : UIPaneBase(owner) {
  show_delay_ms = show_delay;
  // Without the banner page the home page counts as loaded once it is made.
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { RaiseShowMainWnd(); }), show_delay_ms);
}

CMainPage::CMainPage(const std::wstring& skin_path, ui::Window* owner) : UIPaneBase(owner) {
  m_root = CreateBoxFromXml(skin_path, nullptr);
  if (m_root) m_rootAlive = m_root->GetWeakFlag();
}

CMainPage::~CMainPage() {
  if (!m_attached && m_root) delete m_root;
}

ui::Control* CMainPage::Find(const std::wstring& name) const {
  if (m_root && !m_rootAlive.expired()) return m_root->FindSubControl(name);
  return nullptr;
}

bool CMainPage::IsServicePage(const std::wstring& url) {
  bool https = false;
  const std::wstring host = HostOf(url, &https);
  if (host.empty() || !https) return false;
  if (host == win32::Utf8ToWide(servicehosts::kWebHost)) return true;
  // The web-page base of the build-number document names the other host the pages may use.
  bool base_https = false;
  const std::wstring base_host = HostOf(GetWebBaseUrl(), &base_https);
  return base_https && host == base_host;
}

void CMainPage::AddToShow(ui::Box* container) {
  if (!container || !m_root || m_attached) return;
  container->Add(m_root);
  m_attached = true;
  m_list = dynamic_cast<ui::ListBox*>(Find(L"msg_list"));
  m_banner = dynamic_cast<nim_comp::CefControlBase*>(Find(L"banner_cef_control"));
  m_a1 = Find(L"a1");
  m_a2 = Find(L"a2");
  for (ui::Control* a : {m_a1, m_a2})
    if (a) a->AttachClick(ToWeakCallback([this](ui::EventArgs* e) { return OnAdvertClick(e); }));
  if (ui::Control* more = Find(L"more")) more->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    OpenNewsList();
    return true;
  }));
  if (m_banner) {
    m_banner->SetVisible(false);
    m_banner->AttachLoadEnd(ToWeakCallback([this](int status) { OnBannerLoadEnd(status); }));
    m_banner->AttachLoadError(
        ToWeakCallback([this](int code, const std::wstring&, const std::wstring&) { OnBannerLoadError(code); }));
    // The banner is the service's own page: it may move only among the service's pages.
    m_banner->AttachBeforeNavigate([](const std::wstring& url, bool) { return IsServicePage(url); });
    m_banner->LoadURL(GetWebBaseUrl() + L"banner.html?lang=zh_CN" +
                      FormatWString(L"&timestamp=%ld", static_cast<long>(static_cast<uint32_t>(win32::Now()))));
    m_qrPending = true;
    m_firstLoad = true;
    // The main window appears even when the banner's load never ends.
    PostDelayedTask(THREAD_UI, ToWeakCallback([this] { BannerWaitOver(); }), banner_wait_ms);
  }
}

void CMainPage::RaiseShowMainWnd() {
  if (m_showRaised) return;
  m_showRaised = true;
  CUIManager::GetInstance()->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
}

void CMainPage::BannerWaitOver() {
  if (!m_firstLoad || m_showRaised) return;
  KLOG_WARN(kLog) << L"CMainPage: the banner did not load within " << banner_wait_ms
                  << L" ms; the main window shows without it";
  RaiseShowMainWnd();
}

void CMainPage::OnBannerLoadError(int code) {
  // The wait for the banner goes on: the main window appears when it is over.
  if (m_firstLoad) KLOG_WARN(kLog) << L"CMainPage: the banner's first load failed (" << code << L")";
}

void CMainPage::OnBannerLoadEnd(int) {
  if (!m_banner) return;
  if (m_firstLoad) {
    m_firstLoad = false;
    PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
      if (m_banner && !m_rootAlive.expired()) m_banner->SetVisible(true);
      RaiseShowMainWnd();
    }), show_delay_ms);
  }
  if (m_qrPending) {
    m_qrPending = false;
    std::string qr = CDataCenter::GetInstance()->GetUserCopy().m_qrCode.qrcode;
    if (!qr.empty()) m_banner->CallJSFunction(L"QrCodeReady", GbkToWide(qr), [](bool, const std::string&) {});
  }
  m_banner->RegisterCppFunc(L"CallCplusLogin", ToWeakCallback([this](const std::string& p, nim_comp::CefControlBase::ReplyCallback) {
    OnCallLogin(p);
  }));
  m_banner->RegisterCppFunc(L"CallCplusBanner", ToWeakCallback([this](const std::string& p, nim_comp::CefControlBase::ReplyCallback) {
    OnCallBanner(p);
  }));
}

void CMainPage::OnCallLogin(const std::string& params) {
  if (!m_banner || !IsServicePage(m_banner->GetURL())) return;  // only the service's page speaks
  Json::Value root;
  if (!ParseJson(params, &root) || !root.isObject() || !root["message"].isObject()) return;
  const Json::Value& data = root["message"]["data"];
  if (!data.isObject() || !data["url"].isString()) return;
  PostOpenWebLink(this, GbkToWide(data["url"].asString()), SW_SHOWNORMAL);
}

void CMainPage::OnCallBanner(const std::string& params) {
  if (!m_banner || !IsServicePage(m_banner->GetURL())) return;
  Json::Value root;
  if (!ParseJson(params, &root) || !root.isObject() || !root["message"].isObject()) return;
  const Json::Value& m = root["message"];
  if (!m["operation"].isString() || m["operation"].asString() != "openbrowser") return;
  const std::wstring url = m["url"].isString() ? Utf8ToWide(m["url"].asString()) : L"";
  if (!IsWebLink(url)) {
    KLOG_WARN(kLog) << L"CMainPage CallCplusBanner: not a web address";
    return;
  }
  PostOpenWebLink(this, url, SW_SHOWNORMAL);
  const int32_t id = m["id"].isString() ? atoi(m["id"].asString().c_str()) : 0;
  PostTask(THREAD_ENGIN, [id] { CDataCenter::GetInstance()->m_engineLogicHelper.BannerBury(id); });
}

void CMainPage::RequestContent() {
  std::string text;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    text = dc->m_userSession.m_broadcastList;
  }
  Json::Value root;
  if (!ParseJson(text, &root) || !root.isObject()) {
    KLOG_INFO(kLog) << L"CMainPage::RequestContent  data error";
    return;
  }
  const Json::Value& data = root["data"];
  if (!data.isObject() || JsonToInt(data["total"]) < 1) {
    KLOG_INFO(kLog) << L"CMainPage::RequestContent  total = 0";
    return;
  }
  m_news.clear();
  if (data["list"].isArray()) {
    for (const Json::Value& e : data["list"]) {
      if (!e.isObject()) continue;
      NewsRecord r;
      r.id = JsonToInt(e["id"]);
      r.title = Utf8ToWide(JsonToString(e["title"]));
      r.summary = Utf8ToWide(JsonToString(e["summary"]));
      r.date = Utf8ToWide(JsonToString(e["publish_time_year"]) + "-" + JsonToString(e["publish_time_month"]) + "-" +
                          JsonToString(e["publish_time_day"]));
      m_news.push_back(r);
    }
  }
  FillList();
}

void CMainPage::FillList() {
  if (!m_list) return;
  m_list->RemoveAll();
  for (const NewsRecord& r : m_news) {
    ui::WindowBuilder builder;
    ui::Box* item = builder.Create(L"qzf\\broadcast\\msgitem.xml");
    if (!item) continue;
    if (auto* id = dynamic_cast<ui::Label*>(item->FindSubControl(L"id"))) id->SetText(std::to_wstring(r.id));
    if (auto* t = dynamic_cast<ui::Label*>(item->FindSubControl(L"title"))) t->SetText(r.title);
    if (auto* p = dynamic_cast<ui::Label*>(item->FindSubControl(L"publishtime"))) p->SetText(r.date);
    item->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnItemClick(a); }));
    m_list->Add(item);
  }
}

bool CMainPage::OnItemClick(ui::EventArgs* args) {
  if (!m_list || !args->pSender) return true;
  for (size_t i = 0; i < m_list->GetCount(); ++i) {
    ui::Control* item = m_list->GetItemAt(i);
    const bool mine = item == args->pSender;
    if (ui::Control* t = item->FindSubControl(L"title")) {
      t->SetAttribute(L"normaltextcolor", mine ? L"my_color00FFDC" : L"TDDDDDD");
      t->SetAttribute(L"font", mine ? L"system_underline_14" : L"microsoft_14");
    }
    if (ui::Control* p = item->FindSubControl(L"publishtime"))
      p->SetAttribute(L"normaltextcolor", mine ? L"my_color00FFDC" : L"TDDDDDD");
    if (ui::Control* f = item->FindSubControl(L"readedflag"))
      f->SetAttribute(L"normalimage", mine ? L"file='main_icon/readed-s.png' source='15,0,30,15'"
                                           : L"file='main_icon/readed-s.png' source='0,0,15,15'");
  }
  std::wstring id;
  if (auto* l = dynamic_cast<ui::Label*>(args->pSender->FindSubControl(L"id"))) id = l->GetText();
  ShowNewsWnd();
  if (m_pNewsWnd) {
    m_pNewsWnd->FillNewsList(m_news);
    m_pNewsWnd->SelectNewsById(id);
  }
  return true;
}

void CMainPage::UpdateReadState() {
  std::string text;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    text = dc->m_userSession.m_readState;
  }
  Json::Value root;
  if (!ParseJson(text, &root) || !root.isObject()) return;
  if (root["data"].isArray()) {
    for (const Json::Value& v : root["data"]) {
      const int id = JsonToInt(v);
      for (NewsRecord& r : m_news)
        if (r.id == id) r.read = true;
    }
  }
  FillList();
}

void CMainPage::ShowAdvertise() {
  KLOG_INFO(kLog) << L"CMainPage::ShowAdvertise ---> ";
  std::vector<AdvertInfo> list;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    list = dc->m_userSession.m_adverts[0].adverts;
  }
  if (list.size() < 2) return;
  // The page keeps the first two home adverts it found; later calls add none once it has two.
  for (const AdvertInfo& a : list) {
    if (m_adverts.size() >= 2) break;
    if (a.slotName == "client_index_ad1" || a.slotName == "client_index_ad2") m_adverts.push_back(a);
  }
  if (m_adverts.size() < 2) {
    KLOG_INFO(kLog) << L"CMainPage::ShowAdvertise size < 2 ";
    return;
  }
  const std::pair<ui::Control*, const wchar_t*> slots[] = {{m_a1, L"CMainPage::ShowAdvertise invalid "},
                                                           {m_a2, L"CMainPage::ShowAdvertise  invalid "}};
  for (int i = 0; i < 2; ++i) {
    const std::wstring& path = m_adverts[i].picturePath;
    if (!path.empty() && IsLoadableImageFile(path)) {
      if (slots[i].first) slots[i].first->SetBkImage(path);
    } else {
      KLOG_INFO(kLog) << slots[i].second << path;
    }
  }
}

bool CMainPage::OnAdvertClick(ui::EventArgs* args) {
  if (m_adverts.size() < 2 || !args->pSender) return true;
  const AdvertInfo& a = args->pSender == m_a1 ? m_adverts[0] : m_adverts[1];
  const std::wstring link = GbkToWide(a.link);
  if (link.empty()) return true;
  PostOpenWebLink(this, link, SW_SHOWNORMAL);
  const int32_t id = a.id;
  PostTask(THREAD_ENGIN, [id] { CDataCenter::GetInstance()->m_engineLogicHelper.BannerBury(id); });
  return true;
}

void CMainPage::ShowNewsWnd() {
  if (m_pNewsWnd && m_pNewsWnd->GetHWND() && IsWindow(m_pNewsWnd->GetHWND())) {
    if (!m_pNewsWnd->IsWindowVisible()) {
      m_pNewsWnd->CenterWindow();
      m_pNewsWnd->ShowModalFake(m_pOwner ? m_pOwner->GetHWND() : nullptr);
    }
    return;
  }
  auto* wnd = new CNewsWnd();
  m_pNewsWnd = wnd;
  wnd->SetCloseCallback(ToWeakCallback([this](const std::wstring&) { m_pNewsWnd = nullptr; }));
  HWND owner = m_pOwner ? m_pOwner->GetHWND() : nullptr;
  wnd->Create(owner, L"standalone news window", 0x00CE0000, 0, true, ui::UiRect());
  if (!m_pNewsWnd) return;  // creation failed and the window is gone already
  wnd->FillNewsList(m_news);
  wnd->CenterWindow();
  wnd->ShowModalFake(owner);
}

void CMainPage::OpenNewsList() {
  ShowNewsWnd();
  if (!m_pNewsWnd) return;
  m_pNewsWnd->FillNewsList(m_news);
  m_pNewsWnd->ActivateFirstItem();
  m_pNewsWnd->m_bSelectFirst = true;
}

void CMainPage::ShowNewsContent() {
  if (m_pNewsWnd) m_pNewsWnd->ShowNewsContent();
}

#include "ui/cnewswnd.h"

#include <json/json.h>
#include <windows.h>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "browser/cef_control.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/servicehosts.h"
#include "ui/builder.h"

namespace {

const wchar_t kNormalImage[] = L"file='main_icon/selectednews.png' source='0,0,266,50' dest='0,0,266,50'";
const wchar_t kSelectedImage[] = L"file='main_icon/selectednews.png' source='266,0,532,50' dest='0,0,266,50'";

// "data" -> "content" of an announcement reply; false when the text does not parse.
bool ContentOf(const std::string& text, std::wstring* content) {
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::Value root;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return false;
  const Json::Value& data = root["data"];
  if (!data.isObject() || !data["content"].isString()) return false;
  *content = Utf8ToWide(data["content"].asString());
  return true;
}

// {"data": text} as a JSON text.
std::wstring DataJson(const std::wstring& text) {
  Json::Value v;
  v["data"] = WideToUtf8(text);
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Utf8ToWide(Json::writeString(w, v));
}

}  // namespace

CNewsWnd::CNewsWnd() { m_strClassName = L"standalone news window"; }

std::wstring CNewsWnd::PageAddress() {
  return L"https://" + Utf8ToWide(servicehosts::kWebHost) + L"/announcement.html" +
         FormatWString(L"?timestamp=%ld", static_cast<long>(static_cast<uint32_t>(win32::Now())));
}

void CNewsWnd::InitWindow() {
  m_pContent = dynamic_cast<nim_comp::CefControlBase*>(FindControl(L"msg_cef_control"));
  m_list = dynamic_cast<ui::ListBox*>(FindControl(L"msg_list"));
  m_pDev = dynamic_cast<nim_comp::CefControlBase*>(FindControl(L"msg_cef_control_dev"));
  if (ui::Control* close = FindControl(L"close_btn")) close->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    Close(1);  // the close callback runs as the window goes, whatever closed it
    return true;
  }));
  if (m_pContent) {
    m_pContent->SetVisible(false);
    m_pContent->AttachLoadEnd(ToWeakCallback([this](int status) { OnLoadEnd(status); }));
    m_url = PageAddress();
    m_pContent->LoadURL(m_url);
    m_bPageNotTold = true;
    m_bFirstLoad = true;
  }
}

LRESULT CNewsWnd::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  if (m_closeCallback) {
    auto cb = std::move(m_closeCallback);
    m_closeCallback = nullptr;
    cb(L"");
  }
  return 0;
}

void CNewsWnd::OnLoadEnd(int) {
  TellPage();
  if (m_bFirstLoad) {
    m_bFirstLoad = false;
    if (m_bSelectFirst && m_list && m_list->GetCount() > 0) ActivateFirstItem();
    PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
      if (m_pContent) m_pContent->SetVisible(true);
    }), content_show_delay_ms);
  }
  if (CDataCenter::GetInstance()->m_userSession.m_startFlags[3] != 0 && m_pContent) {
    if (!m_pContent->IsAttachedDevTools()) m_pContent->AttachDevTools(m_pDev);
    else m_pContent->DetachDevTools();
    if (nim_comp::CefManager::GetInstance()->IsEnableOffsetRender() && m_pDev)
      m_pDev->SetVisible(m_pContent->IsAttachedDevTools());
  }
}

void CNewsWnd::TellPage() {
  if (!m_bPageNotTold || !m_pContent) return;
  m_bPageNotTold = false;
  m_pContent->CallJSFunction(L"ClientReady", DataJson(L"Can call Cplus now"), ToWeakCallback([](bool, const std::string&) {}));
  if (!m_pending.empty()) {
    std::wstring content;
    content.swap(m_pending);
    SendContent(content);
  }
}

void CNewsWnd::SendContent(const std::wstring& content) {
  if (m_pContent) m_pContent->CallJSFunction(L"showcontent", DataJson(content), ToWeakCallback([](bool, const std::string&) {}));
}

void CNewsWnd::FillNewsList(const std::vector<NewsRecord>& records) {
  m_news = records;
  if (!m_list) return;
  m_list->RemoveAll();
  for (const NewsRecord& r : m_news) {
    ui::WindowBuilder builder;
    ui::Box* item = builder.Create(L"qzf\\broadcast\\msgitem2.xml");
    if (!item) continue;
    if (auto* id = dynamic_cast<ui::Label*>(item->FindSubControl(L"id"))) id->SetText(std::to_wstring(r.id));
    if (auto* t = dynamic_cast<ui::Label*>(item->FindSubControl(L"title"))) t->SetText(r.title);
    item->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnItemClick(a); }));
    m_list->Add(item);
  }
}

void CNewsWnd::Mark(ui::Control* item, bool selected) {
  if (ui::Control* t = item->FindSubControl(L"title"))
    t->SetAttribute(L"normaltextcolor", selected ? L"my_color00FFDC" : L"TDDDDDD");
  if (ui::Control* box = item->FindSubControl(L"itembox"))
    box->SetAttribute(L"normalimage", selected ? kSelectedImage : kNormalImage);
}

bool CNewsWnd::OnItemClick(ui::EventArgs* args) {
  if (!m_list || !args->pSender) return true;
  for (size_t i = 0; i < m_list->GetCount(); ++i) Mark(m_list->GetItemAt(i), false);
  Mark(args->pSender, true);
  std::string id;
  if (auto* l = dynamic_cast<ui::Label*>(args->pSender->FindSubControl(L"id"))) id = WideToGbk(l->GetText());
  PostTask(THREAD_PROTO, [id] {
    std::string out;
    CLogicHelper::GetAnnounceContent(id, out);
  });
  return true;
}

void CNewsWnd::ActivateFirstItem() {
  if (m_list && m_list->GetCount() > 0) m_list->GetItemAt(0)->Activate();
}

void CNewsWnd::SelectNewsById(const std::wstring& id) {
  if (!m_list) return;
  ui::Control* found = nullptr;
  for (size_t i = 0; i < m_list->GetCount() && !found; ++i) {
    ui::Control* item = m_list->GetItemAt(i);
    auto* l = dynamic_cast<ui::Label*>(item->FindSubControl(L"id"));
    if (l && l->GetText() == id) found = item;
  }
  if (!found) return;
  Mark(found, true);
  // Fetched on THREAD_PROTO; the content goes to the page when it is back (nothing once the
  // window is gone). One fetch at a time: a selection while one is out fetches nothing.
  std::string gbk = WideToGbk(id);
  m_announceCall.Start(this, nullptr,
                       [gbk] {
                         std::string text;
                         CLogicHelper::GetAnnounceContent(gbk, text);
                         return text;
                       },
                       [this](std::string text) {
                         std::wstring content;
                         if (!ContentOf(text, &content)) return;
                         if (m_bPageNotTold) m_pending = content;
                         else SendContent(content);
                       });
}

void CNewsWnd::ShowNewsContent() {
  std::string text;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    text = dc->m_userSession.m_announcement;
  }
  std::wstring content;
  if (!ContentOf(text, &content)) return;
  if (m_bPageNotTold) m_pending = content;  // told right after "ClientReady"
  else SendContent(content);
}

#include "ui/coldwnd.h"

#include <windows.h>

#include <algorithm>

#include "base/logger.h"
#include "base/picture_fit.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"
#include "ui/builder.h"
#include "base/outsidelinks.h"
#include <commdlg.h>

namespace {

int MinutesOf(const std::string& hhmm, bool* ok) {
  std::vector<std::string> parts;
  SplitString(hhmm, ':', parts);
  if (parts.size() < 2) {
    *ok = false;
    return 0;
  }
  return atoi(parts[0].c_str()) * 60 + atoi(parts[1].c_str());
}

size_t Utf16Units(const std::wstring& text) {
  size_t n = 0;
  for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return n;
}

std::wstring TextOf(ui::Control* c) {
  if (auto* edit = dynamic_cast<ui::RichEdit*>(c)) return edit->GetText();
  return L"";
}

}  // namespace

COldWnd::COldWnd() = default;

COldWnd* COldWnd::ShowFeedbackWnd(HWND owner) {
  auto* wnd = new COldWnd();
  wnd->Create(owner, L"old version window", 0x00CE0000, 0, true, ui::UiRect());
  if (!wnd->GetHWND()) return nullptr;
  wnd->SetRoundCorner(5, 5);
  wnd->CenterWindow();
  wnd->ShowModalFake(owner);
  wnd->m_hOwner = owner;
  return wnd;
}

bool COldWnd::IsServiceOnline() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const int minutes = now.wHour * 60 + now.wMinute;
  std::string range = CDataCenter::GetInstance()->m_customerSetting.customer_link_time_range;
  std::vector<std::string> pieces;
  SplitString(range, '-', pieces);
  if (pieces.size() < 2) return false;
  bool ok = true;
  const int start = MinutesOf(pieces[0], &ok);
  const int end = MinutesOf(pieces[1], &ok);
  return ok && start < minutes && minutes < end;
}

void COldWnd::InitWindow() {
  IsServiceOnline();
  if (auto* submit = dynamic_cast<ui::Button*>(FindControl(L"submitanddownload")))
    submit->SetText(IsServiceOnline() ? L"提交反馈并联系在线客服" : L"提交反馈");
  if (ui::Control* c = FindControl(L"close_btn")) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    CloseWnd();
    return true;
  }));
  if (ui::Control* c = FindControl(L"feed_add_image")) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    // The dialog is a window: it runs on the UI thread, after this click has finished.
    PostTask(THREAD_UI, ToWeakCallback([this] { ChoosePicture(); }));
    return true;
  }));
  if (ui::Control* c = FindControl(L"submitanddownload")) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
    OnSubmit();
    return true;
  }));
}

void COldWnd::CloseWnd() {
  if (m_closeCallback) m_closeCallback(L"");
  Close(1);
}

void COldWnd::ChoosePicture() {
  KLOG_INFO(L"log\\umain.log") << L"CSetStartGamePathPane SelectDialog .";
  wchar_t file[260] = {0};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = GetHWND();
  ofn.lpstrFilter = L"Png文件\0*.png\0\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = 260;
  ofn.lpstrTitle = L"请选择一个文件";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER;
  std::wstring path = GetOpenFileNameW(&ofn) ? file : L"";
  KLOG_INFO(L"log\\umain.log") << L"CFeedWnd SelectDialog path" << L"---" << path;
  if (!path.empty() && IsLoadableImageFile(path)) AddPicture(path);
}

void COldWnd::AddPicture(const std::wstring& path) {
  if (m_pictures.size() >= 3) return;
  auto* list = dynamic_cast<ui::Box*>(FindControl(L"png_list"));
  if (!list) return;
  ui::WindowBuilder builder;
  ui::Box* item = builder.Create(L"qzf\\setting\\png_mode.xml");
  if (!item) return;
  // The add button stays last in the row: pictures go in front of it.
  ui::Control* add = FindControl(L"feed_add_image");
  int at = add ? list->GetItemIndex(add) : -1;
  if (at >= 0) list->AddAt(item, at);
  else list->Add(item);
  // The screenshot whole in its thumbnail, its proportions kept.
  SetFittedBkImage(item->FindSubControl(L"add_image"), path);
  m_pictures.push_back(path);
  if (ui::Control* del = item->FindSubControl(L"delete_image")) {
    del->AttachClick(ToWeakCallback([this, item, path](ui::EventArgs*) {
      auto it = std::find(m_pictures.begin(), m_pictures.end(), path);
      if (it != m_pictures.end()) m_pictures.erase(it);
      if (auto* l = dynamic_cast<ui::Box*>(FindControl(L"png_list"))) {
        // Removing deletes the item and this handler with it: do it after the click.
        PostTask(THREAD_UI, l->ToWeakCallback([l, item] { l->Remove(item); }));
      }
      return true;
    }));
  }
}

void COldWnd::Toast(const std::wstring& text, int ms) { nim_comp::Toast::ShowMessage(text, ms, GetHWND()); }

void COldWnd::OnSubmit() {
  if (m_submitting) return;  // one report at a time
  const std::pair<const wchar_t*, int> nets[] = {{L"dianxin", 0}, {L"yidong", 1}, {L"liantong", 2}, {L"jiaoyuwang", 3}, {L"wangba", 4}};
  int net = 5;
  for (const auto& [name, value] : nets) {
    auto* o = dynamic_cast<ui::Option*>(FindControl(name));
    if (o && o->IsSelected()) {
      net = value;
      break;
    }
  }
  const std::pair<const wchar_t*, const wchar_t*> problems[] = {
      {L"delay", L"延迟高;"}, {L"lost", L"丢包;"}, {L"accbad", L"加速效果差;"},
      {L"ping", L"跳ping严重;"}, {L"noenter", L"进不去游戏;"}, {L"other", L"其他;"}};
  std::wstring problem;
  for (const auto& [name, text] : problems) {
    auto* c = dynamic_cast<ui::CheckBox*>(FindControl(name));
    if (c && c->IsSelected()) {
      problem = text;
      break;
    }
  }
  if (problem.empty()) {
    Toast(L"    请选择一个问题     ", refusal_toast_ms);
    return;
  }
  const std::wstring raw = TextOf(FindControl(L"advicetext"));
  if (Utf16Units(Utf8ToWide(TrimString(WideToUtf8(raw)))) < 15) {
    Toast(L"请您详细描述问题以便于我们快速帮助您解决问题，问题描述最低不得少于15个字。", refusal_toast_ms);
    return;
  }
  const std::string qq = WideToGbk(TextOf(FindControl(L"qqname")));
  const bool digits = !qq.empty() && std::all_of(qq.begin(), qq.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || qq.size() < 4 || qq.size() > 11) {
    Toast(L"      请您填写正确QQ号,再提交     ", refusal_toast_ms);
    return;
  }
  const std::string problem8 = WideToUtf8(problem);
  const std::string content8 = WideToUtf8(raw);
  if (IsServiceOnline()) {
    OpenWebLinkNow(FeedbackChatUrl(), SW_SHOWNORMAL);
  } else {
    // The service's word for its closed hours, when it gave one: an empty box says nothing.
    const std::string& closed = CDataCenter::GetInstance()->m_customerSetting.customer_toast_message;
    if (!TrimString(closed).empty()) Toast(Utf8ToWide(closed), closed_service_toast_ms);
  }
  // The pictures go up first, then the report with their addresses, all on THREAD_PROTO; the
  // submit button shows the report is out until the answer is back.
  std::vector<std::wstring> pictures;
  pictures.swap(m_pictures);
  m_submitting = true;
  m_submitMark = PendingMark(FindControl(L"submitanddownload"));
  auto done = ToWeakCallback([this](bool ok) { OnReportDone(ok); });
  PostTask(THREAD_PROTO, [net, problem8, content8, qq, pictures, done] {
    std::wstring urls;
    CLogicHelper::UploadImage(pictures, urls);
    const std::string images = WideToUtf8(urls);
    bool ok = false;
    std::wstring archive = CLogicHelper::PackProblemLogs();
    if (!archive.empty()) {
      CDataCenter* dc = CDataCenter::GetInstance();
      std::string line = dc->m_engineLogicHelper.LoadStartAccInfo();
      if (line.empty()) line = "127.0.0.1";
      ok = CLogicHelper::UploadProblemReport(archive, dc->m_engineLogicHelper.m_nGameId.load(), line,
                                             std::to_string(net), problem8, content8, qq, images,
                                             WideToUtf8(dc->m_clientConfig.m_strVersion));
    }
    PostTask(THREAD_UI, [done, ok] { done(ok); });
  });
}

void COldWnd::OnReportDone(bool ok) {
  m_submitting = false;
  m_submitMark.Clear();
  if (!ok) {
    Toast(L"反馈提交失败，请稍后重试", refusal_toast_ms);
    return;
  }
  Toast(L"    反馈成功     ", success_toast_ms);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { CloseWnd(); }), close_after_ms);
}

#include "web/download_prompt.h"

#include <windows.h>
#include <win32/dialogs.h>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/shareddef.h"

CDPromptWnd* CDPromptWnd::Open(IPromptHost* host, ResultCallback callback) {
  auto* prompt = new CDPromptWnd();
  prompt->m_host = host;
  HWND parent = host ? host->OwnerWindow() : nullptr;
  if (!prompt->Create(parent, L"uiPrompt", 0x00CE0000, 0, true)) {
    delete prompt;
    return nullptr;
  }
  prompt->m_parent = parent;
  prompt->CenterWindow();
  // Disables the main window, shows the prompt and marks it fake-modal, so that its close
  // enables and focuses the main window again.
  prompt->ShowModalFake(parent);
  prompt->m_callback = std::move(callback);
  return prompt;
}

void CDPromptWnd::InitWindow() {
  m_pathEdit = dynamic_cast<ui::RichEdit*>(FindControl(L"downloadpath"));
  SettingInfo settings;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(settings);
  if (m_pathEdit) m_pathEdit->SetText(settings.downloadpath);
  if (ui::Control* c = FindControl(L"closebtn"))
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnClose(a); }));
  if (ui::Control* c = FindControl(L"downloadbtn"))
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnDownload(a); }));
  if (ui::Control* c = FindControl(L"browsefolderdownload"))
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnBrowse(a); }));
}

bool CDPromptWnd::OnClose(ui::EventArgs*) {
  Finish(L"");
  return true;
}

bool CDPromptWnd::OnDownload(ui::EventArgs*) {
  SettingInfo settings;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(settings);
  const std::wstring text = m_pathEdit ? m_pathEdit->GetText() : L"";
  if (TrimWString(text).empty()) {
    if (m_host) m_host->ShowToast(L"", L"下载路径不能为空");
    return true;
  }
  if (text != settings.downloadpath) {
    settings.downloadpath = text;
    CDataCenter::GetInstance()->m_clientConfig.SetSettingInfo(settings);
  }
  Finish(text);
  return true;
}

bool CDPromptWnd::OnBrowse(ui::EventArgs*) {
  BROWSEINFOW bi = {};
  bi.hwndOwner = nullptr;
  bi.pidlRoot = nullptr;
  bi.lpszTitle = L"Browse for folder...";
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  bi.lpfn = nullptr;
  PIDLIST_ABSOLUTE pick = SHBrowseForFolderW(&bi);
  if (!pick) return true;
  wchar_t path[MAX_PATH + 1] = {};
  const BOOL got = SHGetPathFromIDListW(pick, path);
  CoTaskMemFree(pick);
  if (got && path[0] && m_pathEdit) m_pathEdit->SetText(path);
  return true;
}

void CDPromptWnd::Finish(const std::wstring& text) {
  if (m_finished) return;
  m_finished = true;
  // The owner stays: the kit's close of a fake-modal window enables and focuses it again.
  ShowWindow(false, false);
  ResultCallback callback = std::move(m_callback);
  m_callback = nullptr;
  if (callback) callback(text);
  Close(1);
}

// CDPromptWnd ("uiPrompt", skin "qzf/download/prompt.xml"): asks for the folder a game is
// downloaded into. It shows the stored "downloadpath", lets the user type another folder or pick
// one with the shell's folder browser, stores a changed folder with "下载游戏" and hands the
// folder to its caller; its close button hands an empty text. Fake-modal over the main window,
// which the kit enables and focuses again when the prompt closes. A new prompt per request.
// UI thread only.
#pragma once
#include <functional>
#include <string>

#include "base/iprompthost.h"
#include "ui/rich_edit.h"
#include "ui/window.h"

class CDPromptWnd : public ui::WindowImplBase {
 public:
  using ResultCallback = std::function<void(const std::wstring& folder)>;

  CDPromptWnd() = default;
  std::wstring GetSkinFolder() override { return L"qzf"; }
  std::wstring GetSkinFile() override { return L"download\\prompt.xml"; }
  std::wstring GetWindowClassName() const override { return L"uiPrompt"; }
  void InitWindow() override;
  // The kit's default closes on "closebtn"; this prompt ends only through Finish.
  bool OnButtonClick(ui::EventArgs*) override { return true; }

  // Opens a prompt over the host's window (disabled meanwhile); the window deletes itself.
  static CDPromptWnd* Open(IPromptHost* host, ResultCallback callback);
  // Ends the prompt: hides it, hands `text` to the callback (once), closes it with code 1.
  void Finish(const std::wstring& text);

  ResultCallback m_callback;
  HWND m_parent = nullptr;
  IPromptHost* m_host = nullptr;

 private:
  bool OnClose(ui::EventArgs*);
  bool OnDownload(ui::EventArgs*);
  bool OnBrowse(ui::EventArgs*);
  ui::RichEdit* m_pathEdit = nullptr;
  bool m_finished = false;
};

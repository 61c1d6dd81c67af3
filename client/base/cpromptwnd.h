// CPromptWnd ("uiPrompt", skin "prompt/prompt.xml"): the client's one generic prompt, a fixed
// title, a message ("\n" starts a new line), cancel and an OK button whose text the caller
// chooses. Modal: built on the caller's stack, created hidden, answered through the kit's modal
// loop (1 OK, 2 cancel or the title-bar close, 0 when the quit message ended the loop; the
// owner is disabled meanwhile and enabled again after). Non-modal: built on the heap, shown at
// once, hidden when it loses the focus, deleted by its final message.
//
// ShowModalPromptOver: the modal prompt over any owner window, returning the loop's result.
// UI thread only.
#pragma once
#include <string>

#include "base/uiwndbase.h"

class CPromptWnd : public UIWndBase {
 public:
  explicit CPromptWnd(HWND parent);
  ~CPromptWnd() override;

  std::wstring GetSkinFile() override { return L"prompt\\prompt.xml"; }
  void InitWindow() override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

  void CreatePrompt(bool modal, std::wstring text, std::wstring ok_text);
  bool IsModal() const { return m_bModal; }

 private:
  bool OnOkClick(ui::EventArgs*);
  bool OnCancelClick(ui::EventArgs*);

  HWND m_hParent;
  bool m_bModal = false;
};

// The modal prompt over `parent` (may be null): 1 for OK; 2 cancel or close; 0 on quit.
int ShowModalPromptOver(HWND parent, std::wstring text, std::wstring ok_text);
// A non-modal prompt over `parent` with the OK text "确定"; the window (it deletes itself).
CPromptWnd* ShowNonModalPrompt(HWND parent, std::wstring text);

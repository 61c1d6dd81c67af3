// CPromptWnd: the client's generic prompt ("uiPrompt", skin "prompt/prompt.xml"): a message,
// cancel and an OK button whose text the caller chooses; modal (the caller runs the kit's modal
// loop and gets 1 for OK, 2 for cancel or close, 0 when a quit ended the loop) or non-modal
// (shown at once, deletes itself when closed, hides when it loses the focus).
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
  void OnFinalMessage(HWND hwnd) override;  // deletes a non-modal prompt
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;
  // Creates the window owned by the parent, centred over it, with the texts; a non-modal prompt
  // is shown at once.
  void CreatePrompt(bool modal, std::wstring text, std::wstring ok_text);

 private:
  HWND m_hParent;
  bool m_bModal = false;
};

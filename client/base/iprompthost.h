// IPromptHost: what a pane or popup asks of the window that hosts it to tell the user something:
// the modal and non-modal prompts, the toast strip, the success toast, and the window that owns
// them (the parent of the pane's own popups and of the programs it starts).
//
// Implemented by the main window; whoever creates a pane or popup passes it in, and the host
// outlives what it hosts. UI thread only.
#pragma once
#include <windows.h>

#include <string>

class IPromptHost {
 public:
  // A modal prompt over the host: 1 OK, 2 cancel or close, 0 when the loop ended by the quit
  // message. Callers act only on 1.
  virtual int ShowModalPrompt(std::wstring text, std::wstring ok_text) = 0;
  // A non-modal prompt with the OK text "确定", kept by the host; true.
  virtual bool ShowPrompt(std::wstring text) = 0;
  // The host's toast strip: the icon (none when empty) and the text, for two seconds.
  virtual void ShowToast(std::wstring icon, std::wstring text) = 0;
  // The success toast (title and text) over the host; 0.
  virtual int ShowSuccessToast(std::wstring title, std::wstring text) = 0;
  // The host's native window: the owner of the prompts and of the pane's own popups.
  virtual HWND OwnerWindow() const = 0;

 protected:
  ~IPromptHost() = default;
};

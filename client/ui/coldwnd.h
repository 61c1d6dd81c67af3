// COldWnd ("old version window", skin "setting/oldversion.xml"): the problem-report window.
// The user picks a network type and a problem type, describes the problem (15 UTF-16 units at
// least after trimming), may attach up to three PNG screenshots and gives a QQ number (4 to 11
// digits). Submitting uploads the screenshots, then sends the report with packed logs, both on
// THREAD_PROTO (the submit button pending meanwhile); "反馈成功" shows only once that task returned
// success (the window then closes),
// else "反馈提交失败，请稍后重试" and the window stays open with its inputs. While the online
// customer service is open the chat page opens too; outside its hours the service's message for
// them shows as a toast, when it gave one. The file dialog runs in a task on the UI
// thread (it shows a window). Periods (toasts, the close after success) are parameters.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/proto_call.h"
#include "ui/window.h"

class COldWnd : public ui::WindowImplBase {
 public:
  COldWnd();
  std::wstring GetWindowClassName() const override { return L"old version window"; }
  std::wstring GetSkinFolder() override { return L"qzf"; }
  std::wstring GetSkinFile() override { return L"setting\\oldversion.xml"; }
  void InitWindow() override;

  static COldWnd* ShowFeedbackWnd(HWND owner);
  void CloseWnd();
  // True when the local time lies strictly inside the customer-service hours ("HH:MM-HH:MM").
  static bool IsServiceOnline();
  void AddPicture(const std::wstring& path);
  void ChoosePicture();
  void OnSubmit();
  const std::vector<std::wstring>& pictures() const { return m_pictures; }

  bool m_bShown = false;
  int success_toast_ms = 1500;
  int close_after_ms = 1600;
  int refusal_toast_ms = 2000;
  int closed_service_toast_ms = 3000;

 private:
  void Toast(const std::wstring& text, int ms);
  void OnReportDone(bool ok);

  std::vector<std::wstring> m_pictures;
  std::function<void(const std::wstring&)> m_closeCallback;
  HWND m_hOwner = nullptr;
  bool m_submitting = false;
  PendingMark m_submitMark;  // the submit button while a report is out
};

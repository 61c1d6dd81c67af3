// Every store write that a window makes on the UI thread, as one table: the stores it writes
// (each as the arguments of a kestest::StoppedWriter of another key of the same file, or another
// value of the same registry), the window opened for it, the action as a person makes it, the
// result the window shows, a read made right after it (which must see it), and the check that
// what it wrote is on the disk. Used by the table test of the writes (store_writes_test.cpp) and
// by ui_latency_bench.
//
// Every row runs on the UI thread of a main window built from the real skin (CUIManager), with
// the Proto, Log and Engin workers.
#pragma once
#include <windows.h>
#include <iphlpapi.h>
#include <win32/netconfig.h>

#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"
#include "acc/ccurrentaccpane.h"
#include "acc/ctoolwnds.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/shareddef.h"
#include "mainframe_access.h"
#include "ui/cmainframehost.h"
#include "ui/csetbownd.h"
#include "ui/cuimanager.h"

namespace storewrites {

struct Ctx {
  CMainFrameHost* main = nullptr;
  ui::test::Driver* d = nullptr;
  ui::Window* top = nullptr;  // the row's own window, when it has one
};

using WriterArgs = std::vector<std::string>;

struct Row {
  const char* name;
  std::function<std::vector<WriterArgs>()> writers;  // a writer of each store the action writes
  bool shownWhileHeld;  // the result shows while the stores are held (false: it needs the store)
  std::function<void(Ctx&)> prepare;  // the window open, the state before the action
  std::function<void(Ctx&)> start;    // the action as a person makes it (one turn of the loop)
  std::function<bool(Ctx&)> shown;    // the window shows the action's result
  std::function<bool(Ctx&)> reread;   // what a read made right afterwards gives (the written value)
  std::function<bool()> landed;       // what it wrote is on the disk
  std::function<void(Ctx&)> finish;   // puts back what prepare changed outside the client (or null)
};

inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

inline CDataCenter* Dc() { return CDataCenter::GetInstance(); }

// A key as the file on the disk holds it (not what the client's store would answer).
inline std::wstring OnDisk(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
  wchar_t buffer[1024] = {0};
  GetPrivateProfileStringW(section, key, L"<missing>", buffer, 1024, file.c_str());
  return buffer;
}

inline std::wstring SettingFile() { return Dc()->m_clientConfig.m_strSettingFile; }
inline std::wstring StartPathFile() { return Dc()->m_clientConfig.m_strStartPathFile; }
inline std::wstring ProgramConfig() { return std::wstring(kestest::kProgramFolder) + L"config.ini"; }

// A stopped writer of another key of the same profile file.
inline WriterArgs ProfileWriter(const std::wstring& file, const char* section) {
  return {"profile", WideToUtf8(file), section, "stopped_writer", "1"};
}

inline SettingInfo Settings() {
  SettingInfo s;
  Dc()->m_clientConfig.GetSettingInfo(s);
  return s;
}

inline void EditSettings(const std::function<void(SettingInfo&)>& edit) {
  SettingInfo s = Settings();
  edit(s);
  Dc()->m_clientConfig.SetSettingInfo(s);
}

inline bool Selected(ui::Window* w, const wchar_t* name) {
  auto* o = dynamic_cast<ui::Option*>(w->FindControl(name));
  return o && o->IsSelected();
}

// A click in the middle of a control of one of the window's pages ("yes" is on both pages of
// the settings window).
inline void ClickIn(Ctx& c, ui::Window* w, const wchar_t* page, const wchar_t* name) {
  ui::Control* control = w->FindControl(page)->FindSubControl(name);
  w->EnsureLayout();
  ui::UiRect r = control->GetPos();
  c.d->ClickAt(w, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

inline bool HasToast(const std::wstring& text) {
  for (ui::Window* w : ui::Window::AllWindows()) {
    if (w->GetWindowClassName() != L"Toast") continue;
    if (auto* e = dynamic_cast<ui::RichEdit*>(w->FindControl(L"content")); e && e->GetText() == text) return true;
  }
  return false;
}

// The wired adapter the DNS choice writes, with its interface key, as the machine lists it.
inline const wchar_t kInterfaceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{5A}";
inline std::wstring NameServer() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInterfaceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buf[128] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  LSTATUS rc = RegQueryValueExW(key, L"NameServer", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : std::wstring(L"<none>");
}

inline CRepairToolWnd* RepairTool() {
  return dynamic_cast<CRepairToolWnd*>(ui::test::Driver::FindWindow(L"uiRepair"));
}

inline constexpr wchar_t kGamePath[] = L"C:\\Games\\Stopped Writer\\game.exe";

inline std::vector<Row> Rows() {
  std::vector<Row> rows;
  // The settings window's 确定 on its general page.
  rows.push_back({"SettingsWindowOk", [] { return std::vector<WriterArgs>{ProfileWriter(SettingFile(), "Setting_Info")}; },
                  true,
                  [](Ctx& c) {
                    EditSettings([](SettingInfo& s) {
                      s.close_min = 1;
                      s.close_quit = 0;
                    });
                    c.top = CSet_BoWnd::Open(c.main->GetHWND(), c.main->Hosts());
                    if (auto* o = dynamic_cast<ui::Option*>(c.top->FindControl(L"close_quit"))) o->Selected(true, false);
                  },
                  [](Ctx& c) { ClickIn(c, c.top, L"normalarea", L"yes"); },
                  [](Ctx&) { return ui::test::Driver::FindWindow(L"standalone set window") == nullptr; },
                  [](Ctx& c) {
                    // Reopened at once: the window shows the choice just saved.
                    CSet_BoWnd* again = CSet_BoWnd::Open(c.main->GetHWND(), c.main->Hosts());
                    const bool shows = again && Selected(again, L"close_quit") && !Selected(again, L"close_min");
                    if (again) again->CloseWnd();
                    c.d->Idle();
                    return shows;
                  },
                  [] { return OnDisk(SettingFile(), L"Setting_Info", L"close_quit") == L"1" &&
                              OnDisk(SettingFile(), L"Setting_Info", L"close_min") == L"0"; },
                  nullptr});
  // The first acceleration success of the day: the daily advert's marks.
  rows.push_back({"FirstAccelerationOfTheDay", [] { return std::vector<WriterArgs>{ProfileWriter(SettingFile(), "Setting_Info")}; },
                  true,
                  [](Ctx&) {
                    EditSettings([](SettingInfo& s) {
                      s.active_is_show = 0;
                      s.active_show_time = L"";
                    });
                  },
                  [](Ctx& c) { Panes(c.main).m_pCurrentAccPane->ShowDailyAdvertWnd(); },
                  [](Ctx&) { return true; },  // the pane goes on: the call returned
                  [](Ctx&) { return Settings().active_is_show == 1 && !Settings().active_show_time.empty(); },
                  [] { return OnDisk(SettingFile(), L"Setting_Info", L"active_is_show") == L"1"; }, nullptr});
  // The game path window's 确定.
  rows.push_back({"GamePathWindowOk", [] { return std::vector<WriterArgs>{ProfileWriter(StartPathFile(), "Start_Path")}; },
                  true,
                  [](Ctx& c) {
                    c.top = c.main->ShowSetStartGamePathWnd();
                    if (auto* e = dynamic_cast<ui::RichEdit*>(c.top->FindControl(L"game_path_edit"))) e->SetText(kGamePath);
                  },
                  [](Ctx& c) { c.d->Click(c.top, L"ok_btn"); },
                  [](Ctx&) { return ui::test::Driver::FindWindow(L"uiGamePath") == nullptr; },
                  [](Ctx& c) {
                    CSetStartGamePathWnd* again = c.main->ShowSetStartGamePathWnd();
                    if (!again) return false;
                    again->ShowGamePath(c.main->CurrentGameId());
                    auto* e = dynamic_cast<ui::RichEdit*>(again->FindControl(L"game_path_edit"));
                    const bool shows = e && e->GetText() == kGamePath;
                    again->Close(1);
                    c.d->Idle();
                    return shows;
                  },
                  [] {
                    const std::wstring key = L"path_" + std::to_wstring(
                        CUIManager::GetInstance()->GetMainFrameHost()->CurrentGameId());
                    return OnDisk(StartPathFile(), L"Start_Path", key.c_str()) == kGamePath;
                  },
                  nullptr});
  // The network repair tool's DNS choice: the adapters' settings (registry), then "dnsinfo".
  rows.push_back({"DnsChoice",
                  [] {
                    return std::vector<WriterArgs>{
                        {"registry", "HKCU", "Software\\Kestrun\\StoppedWriter", "stopped_writer", "1"},
                        ProfileWriter(SettingFile(), "Setting_Info")};
                  },
                  false,
                  [](Ctx& c) {
                    win32::AdapterRecord a;
                    a.name = "{5A}";
                    a.type = MIB_IF_TYPE_ETHERNET;
                    a.dns = {"8.8.8.8"};
                    win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{a});
                    // The adapter's server before the choice, so that the choice writes it.
                    HKEY key = nullptr;
                    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInterfaceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                        nullptr) == ERROR_SUCCESS) {
                      const std::wstring before = L"8.8.8.8";
                      RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(before.c_str()),
                                     static_cast<DWORD>((before.size() + 1) * sizeof(wchar_t)));
                      RegCloseKey(key);
                    }
                    c.main->ShowRepairTool();
                    c.top = RepairTool();
                    if (auto* combo = dynamic_cast<ui::Combo*>(c.top->FindControl(L"dns_combo"))) combo->SelectItem(1);
                  },
                  [](Ctx& c) { c.d->Click(c.top, L"set_dns"); },
                  [](Ctx&) { return HasToast(L"DNS已经修复成功！"); },
                  [](Ctx& c) {
                    if (c.top) c.top->Close(1);
                    c.d->Idle();
                    c.main->ShowRepairTool();
                    CRepairToolWnd* again = RepairTool();
                    auto* combo = again ? dynamic_cast<ui::Combo*>(again->FindControl(L"dns_combo")) : nullptr;
                    const bool shows = combo && combo->GetText() == L"DNS(阿里云)";
                    if (again) again->Close(1);
                    c.d->Idle();
                    return shows;
                  },
                  [] { return NameServer() == L"223.5.5.5" && OnDisk(SettingFile(), L"Setting_Info", L"dnsinfo") == L"1"; },
                  [](Ctx&) { win32::SetAdaptersForTest(std::nullopt); }});
  // The main window's start with the test tips due: the tips once, then their key set.
  rows.push_back({"TestTipsShownOnce", [] { return std::vector<WriterArgs>{ProfileWriter(ProgramConfig(), "test")}; },
                  true,
                  [](Ctx& c) {
                    CUIManager::GetInstance()->ResetForTest();
                    c.main = nullptr;
                    std::ofstream(win32::MapPath(ProgramConfig()), std::ios::binary) << "[test]\r\nnotipswnd=0\r\n";
                  },
                  [](Ctx& c) {
                    c.d->AnswerModal(L"uiTestTips", L"test_closebtn");
                    CUIManager::GetInstance()->ShowMainWindow();
                    c.main = CUIManager::GetInstance()->GetMainFrameHost();
                  },
                  [](Ctx& c) { return c.main && ui::test::Driver::FindWindow(L"uiTestTips") == nullptr; },
                  [](Ctx& c) {
                    // The main window made again at once (as the next start makes it): no tips.
                    CUIManager::GetInstance()->ResetForTest();
                    bool tips = false;
                    c.d->AnswerModal(L"uiTestTips", L"test_closebtn", [&tips](ui::Window*) { tips = true; });
                    CUIManager::GetInstance()->ShowMainWindow();
                    c.main = CUIManager::GetInstance()->GetMainFrameHost();
                    c.d->CancelAnswers();
                    c.d->Idle();
                    return !tips;
                  },
                  [] { return OnDisk(ProgramConfig(), L"test", L"notipswnd") == L"1"; }, nullptr});
  return rows;
}

}  // namespace storewrites

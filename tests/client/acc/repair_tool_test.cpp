// The network repair tool on its shipped skin: the stored DNS choice, refusals while
// accelerating, busy clicks, the exact cartoon and sweep texts, "closebtn" held until the
// engine's repair returned, close during the animations, and "(阿里云)" applied to the adapters.
#include <cairo.h>
#include <iphlpapi.h>
#include <win32/netconfig.h>
#include <win32/shellexec.h>

#include "acc/ctoolwnds.h"
#include "acc_fixture.h"
#include "wait_until.h"

namespace acctest {
namespace {

class RepairToolTest : public AccTest {
 protected:
  CRepairToolWnd* Open() {
    auto* w = new CRepairToolWnd(main_->GetHWND(), L"uiRepair", main_);
    w->InitDnsChoices();
    return w;
  }
  void StoreDns(const wchar_t* value) {
    WritePrivateProfileStringW(L"Setting_Info", L"dnsinfo", value, dc_->m_clientConfig.m_strSettingFile.c_str());
  }
  // The Tcpip interface key of the adapter, as Windows keeps one for each adapter.
  static void MakeInterfaceKey(const std::string& name) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win32::Utf8ToWide(name);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // "dnsinfo" on the disk, once the store's writer has put every write in place.
  std::wstring StoredDns() {
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    wchar_t text[32] = {0};
    GetPrivateProfileStringW(L"Setting_Info", L"dnsinfo", L"", text, 32, dc_->m_clientConfig.m_strSettingFile.c_str());
    return text;
  }
  // The tool opened, "(阿里云)" chosen and "启用" pressed: busy, with "启用" shown pending, until the
  // adapters' settings, written on the Proto thread, are done.
  void ApplyAliDns(ui::test::Driver& d) {
    CRepairToolWnd* w = Open();
    d.Idle();
    dynamic_cast<ui::Combo*>(w->FindControl(L"dns_combo"))->SelectItem(1);
    ASSERT_TRUE(d.Click(w, L"set_dns"));
    ASSERT_TRUE(d.WaitFor([w] { return !w->m_Busy; })) << "the DNS choice never came back";
    EXPECT_TRUE(w->FindControl(L"set_dns")->IsEnabled());
  }
  std::wstring ComboText(CRepairToolWnd* w) { return dynamic_cast<ui::Combo*>(w->FindControl(L"dns_combo"))->GetText(); }
};

// dnsinfo 2 opens on "(腾讯)"; none and 9 on "(电信)".
TEST_F(RepairToolTest, StoredDnsChoiceTable) {
  OnUi([&](ui::test::Driver& d) {
    struct Row { const wchar_t* stored; const wchar_t* shown; int choice; } rows[] = {
        {L"2", L"DNS(腾讯)", 2}, {nullptr, L"DNS(电信)", -1}, {L"9", L"DNS(电信)", 9}};
    for (const auto& r : rows) {
      StoreDns(r.stored);
      CRepairToolWnd* w = Open();
      d.Idle();
      EXPECT_EQ(ComboText(w), r.shown) << (r.stored ? r.stored : L"none");
      EXPECT_EQ(w->m_DnsChoice, r.choice);
      EXPECT_FALSE(main_->IsWindowEnabled());
      ui::UiRect owner = main_->GetWindowRect(), rc = w->GetWindowRect();
      EXPECT_EQ(rc.left - owner.left, 200);
      EXPECT_EQ(rc.top - owner.top, 73);
      w->Close();
      d.Idle();
      EXPECT_TRUE(main_->IsWindowEnabled());
    }
  });
}

// "网络修复": the cartoon's 25 frames and the sweep to 575 every 180 ms, busy clicks ignored,
// "closebtn" disabled until the engine's repair returned; the outside program starts by its
// absolute path and the Winsock reset by netsh's, no "cmd". A second run is like the first.
TEST_F(RepairToolTest, NetRepairFramesAndCloseButton) {
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    CRepairToolWnd* w = Open();
    d.Idle();
    ui::Control* cartoon = w->FindControl(L"repiar_cartoon");
    ui::Control* row = w->FindControl(L"repair_dev");
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(d.Click(w, L"net_repair"));
      EXPECT_TRUE(w->m_Busy);
      ASSERT_TRUE(d.Click(w, L"clear_buf"));  // ignored while busy
      for (int tick = 1; tick <= 25; ++tick) {
        d.Advance(180);
        int left = (tick - 1) * 14;
        EXPECT_EQ(cartoon->GetBkImage(), L"file='repair_tool_icon/frames.png' source ='" + std::to_wstring(left) + L",0," +
                                             std::to_wstring(left + 14) + L",100'") << tick;
        if (run == 0 && tick == 12) {
          // The frame is drawn: the cartoon's place is no longer the row's plain ground.
          cairo_surface_t* s = w->RenderToSurface();
          ui::UiRect at = cartoon->GetPos();
          cairo_surface_flush(s);
          const unsigned char* data = cairo_image_surface_get_data(s);
          const int stride = cairo_image_surface_get_stride(s);
          auto pixel = [&](int x, int y) { return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4); };
          const uint32_t ground = pixel(at.left - 20, at.top + 50);  // the row, left of the cartoon
          int drawn = 0;
          for (int y = at.top; y < at.bottom; ++y)
            for (int x = at.left; x < at.right; ++x) drawn += pixel(x, y) != ground;
          cairo_surface_destroy(s);
          EXPECT_GT(drawn, 50) << "the cartoon's frame was not drawn";
        }
        if (tick <= 25) {
          std::wstring rect = L"0,0," + std::to_wstring(23 * tick) + L",100";
          EXPECT_EQ(row->GetBkImage(), L"file='repair_tool_icon/bk_frames.png' dest='" + rect + L"' source ='" + rect + L"'") << tick;
        }
      }
      EXPECT_FALSE(w->m_Busy);  // the cartoon's stop
      d.Advance(180);
      EXPECT_EQ(row->GetBkImage(), L"file='repair_tool_icon/bk_frames.png' source ='0,0,0,100'");
      EXPECT_EQ(w->m_CartoonRight, 14);
      EXPECT_EQ(w->m_SweepRight, 23);
      ASSERT_TRUE(WaitCalls("Mendrick", run + 1));
      ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
      d.Idle();
      EXPECT_TRUE(d.WaitFor([&] { return w->FindControl(L"closebtn")->IsEnabled(); }));
    }
    EXPECT_EQ(CallCount("Mendrick"), 2);
    bool mendrick = false, netsh = false;
    kestest::WaitUntil([&] {
      for (const auto& r : win32::ShellExecuteRecords()) {
        EXPECT_EQ(r.file.find(L"cmd"), std::wstring::npos);
        if (r.file == std::wstring(kProgramFolder) + L"Mendrick.exe") mendrick = true;
        if (r.file == L"C:\\Windows\\System32\\netsh.exe" && r.parameters == L"winsock reset catalog") netsh = true;
      }
      return mendrick && netsh;
    });
    EXPECT_TRUE(mendrick);
    EXPECT_TRUE(netsh);
    EXPECT_EQ(CallCount("Mendrick"), 2);
    fs::create_directories(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots");
    EXPECT_TRUE(w->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/repair_tool.png"));
  });
}

// "启用" with "(阿里云)": 223.5.5.5 on the adapters, dnsinfo 1, the toast for 3 seconds.
TEST_F(RepairToolTest, AliyunDnsApplied) {
  win32::AdapterRecord a;
  a.name = "{A}";
  a.type = MIB_IF_TYPE_ETHERNET;
  a.dns = {"8.8.8.8"};
  win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{a});
  ASSERT_NO_FATAL_FAILURE(MakeInterfaceKey("{A}"));
  OnUi([&](ui::test::Driver& d) {
    ASSERT_NO_FATAL_FAILURE(ApplyAliDns(d));
    EXPECT_EQ(StoredDns(), L"1");
    EXPECT_EQ(ToastText(), L"DNS已经修复成功！");
    auto records = win32::NetConfigRecords();
    // Applied once: the adapter told once, the resolver cache flushed once.
    EXPECT_EQ(records, (std::vector<std::string>{"DhcpNotifyConfigChange {A} 0 0 0 0 0", "DnsFlushResolverCache"}));
    int toasts = 0;
    for (ui::Window* t : ui::Window::AllWindows()) toasts += t->GetWindowClassName() == L"Toast";
    EXPECT_EQ(toasts, 1);
  });
}

// "启用" with "(阿里云)" says success, and stores the choice, only when a wired adapter's
// interface key took the server; otherwise it says it failed and the stored choice stays. A
// fresh machine holds an interface key for each of its adapters, as Windows does.
TEST_F(RepairToolTest, DnsRepairSucceedsOnlyWhenAnAdapterWasWritten) {
  auto adapter = [](const char* name, UINT type) {
    win32::AdapterRecord a;
    a.name = name;
    a.type = type;
    a.dns = {"8.8.8.8"};
    return a;
  };
  auto name_server = [](const std::string& name) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win32::Utf8ToWide(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::wstring(L"<no key>");
    wchar_t buf[128] = {};
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::wstring(buf) : std::wstring(L"<none>");
  };
  // The machine's own adapters, as a fresh machine lists them.
  win32::SetAdaptersForTest(std::nullopt);
  DWORD error = 0;
  std::vector<std::string> wired;
  for (const auto& a : win32::CurrentAdapters(&error))
    if (a.type == MIB_IF_TYPE_ETHERNET) wired.push_back(a.name);
  struct Row {
    const char* name;
    std::optional<std::vector<win32::AdapterRecord>> adapters;  // nullopt: the machine's own
    std::vector<std::string> keys;                              // interface keys made first
    bool written;
  } rows[] = {
      {"wired adapter without its key", std::vector<win32::AdapterRecord>{adapter("{A}", MIB_IF_TYPE_ETHERNET)}, {}, false},
      {"only a wireless adapter", std::vector<win32::AdapterRecord>{adapter("{W}", IF_TYPE_IEEE80211)}, {"{W}"}, false},
      {"no adapter", std::vector<win32::AdapterRecord>{}, {}, false},
      {"wired adapter with its key", std::vector<win32::AdapterRecord>{adapter("{A}", MIB_IF_TYPE_ETHERNET)}, {"{A}"}, true},
      {"fresh machine", std::nullopt, {}, !wired.empty()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(root_ + "/registry");  // a fresh machine's registry
    win32::SetAdaptersForTest(r.adapters);
    for (const std::string& k : r.keys) ASSERT_NO_FATAL_FAILURE(MakeInterfaceKey(k));
    StoreDns(L"2");
    OnUi([&](ui::test::Driver& d) {
      ASSERT_NO_FATAL_FAILURE(ApplyAliDns(d));
      EXPECT_EQ(ToastText(), r.written ? L"DNS已经修复成功！" : L"DNS修复失败,请稍后重试");
      EXPECT_EQ(StoredDns(), r.written ? L"1" : L"2");
      if (!r.adapters) {
        for (const std::string& name : wired) EXPECT_EQ(name_server(name), L"223.5.5.5") << name;
      } else {
        for (const auto& a : *r.adapters) EXPECT_EQ(name_server(a.name) == L"223.5.5.5", r.written) << a.name;
      }
      if (ui::Window* toast = ui::test::Driver::FindWindow(L"Toast")) {
        fs::create_directories(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots");
        EXPECT_TRUE(toast->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/repair_tool_dns_" +
                                    (r.written ? "written" : "failed") + ".png"));
      }
    });
  }
  win32::SetAdaptersForTest(std::nullopt);
}

// While the pane accelerates, "网络修复" is refused with a notice: no animation, no outside
// program, no engine repair, the close button stays usable; the cache flush still runs.
TEST_F(RepairToolTest, RefusesNetworkRepairWhileAccelerating) {
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    CRepairToolWnd* w = Open();
    d.Idle();
    pane_->m_AccState = 2;
    size_t before = win32::ShellExecuteRecords().size();
    for (const wchar_t* button : {L"net_repair", L"net_repair", L"set_dns"}) {
      auto text = AnswerPrompt(d, L"ok_btn");
      ASSERT_TRUE(d.Click(w, button));
      d.Advance(100);
      ASSERT_EQ(ui::test::Driver::FindWindow(L"uiPrompt"), nullptr) << button;
      EXPECT_EQ(*text, L"当前加速中，请先停止加速再修复！") << button;
      EXPECT_FALSE(w->m_Busy) << button;
      EXPECT_TRUE(w->FindControl(L"closebtn")->IsEnabled()) << button;
    }
    d.Advance(5 * 180);
    EXPECT_EQ(w->m_CartoonRight, 14);  // no frame played
    ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
    EXPECT_EQ(CallCount("Mendrick"), 0);
    EXPECT_EQ(win32::ShellExecuteRecords().size(), before);
    // The cache flush is not a network repair: it runs.
    ASSERT_TRUE(d.Click(w, L"clear_buf"));
    EXPECT_TRUE(w->m_Busy);
    pane_->m_AccState = 0;
  });
}

// Closing the tool in the middle of its animations (and before the engine's repair answered)
// stops them; later ticks and the repair's answer find the window gone.
TEST_F(RepairToolTest, CloseDuringTheAnimationsIsSafe) {
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    for (const wchar_t* button : {L"clear_buf", L"net_repair"}) {
      CRepairToolWnd* w = Open();
      d.Idle();
      ASSERT_TRUE(d.Click(w, button));
      ASSERT_TRUE(w->m_Busy) << button;
      d.Advance(3 * 180);
      // The engine's repair was called; its answer to the window is still to come.
      if (std::wstring(button) == L"net_repair") { ASSERT_TRUE(WaitCalls("Mendrick", 1)); }
      w->Close();
      d.Idle();
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiRepair"), nullptr) << button;
      EXPECT_TRUE(main_->IsWindowEnabled()) << button;
      // The remaining frames and the engine's answer come to nothing.
      d.Advance(30 * 180);
      ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
      d.Idle();
    }
    EXPECT_EQ(CallCount("Mendrick"), 1);
  });
}

}  // namespace
}  // namespace acctest

// The download page on the shipped skins: the folder prompt, the downloadable games, the task
// list and its progress, with real downloads from the stand-in service's file server over
// verified HTTPS on loopback (the real Proto thread and transfer workers, the UI loop on a
// virtual clock).
#include "download_page_fixture.h"
#include "wait_until.h"
#include "web/crechargewnd.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

using vyu::DownloadItem;

// --- figures and texts

TEST(DownloadTexts, ProgressFormats) {
  const uint64_t G = 1073741824ull;
  struct Row { uint64_t down, total; const wchar_t* text; } sizes[] = {
      {1048575, 5 * G, L"1023K/5.00G"}, {G, 5 * G, L"1.0G/5.00G"}, {0, 0, L"0K/0.0M"},
      {1536 * 1024, 10 * 1048576, L"1.5M/10.0M"}, {1023, 1048575, L"0K/1.0M"}};
  for (const Row& r : sizes)
    EXPECT_EQ(vyu::FormatDownloaded(r.down) + L"/" + vyu::FormatTotal(r.total), r.text) << r.down << " of " << r.total;
  EXPECT_EQ(vyu::FormatFileSize(2 * G), L"2.00G");
  EXPECT_EQ(vyu::FormatFileSize(1048576), L"1.00M");
  EXPECT_EQ(vyu::FormatFileSize(1000), L"0.00M");
  struct Speed { double bps; const wchar_t* text; } speeds[] = {
      {1048575, L"1023Kb/s"}, {1048576, L"1.0Mb/s"}, {0, L"0Kb/s"}, {5.5 * 1048576, L"5.5Mb/s"}};
  for (const Speed& s : speeds) EXPECT_EQ(vyu::FormatSpeed(s.bps), s.text) << s.bps;
  EXPECT_EQ(vyu::FormatTimeLeft(3725), L"剩余:01:02:05");
  EXPECT_EQ(vyu::FormatTimeLeft(0), L"剩余:00:00:00");
  EXPECT_EQ(vyu::FormatTimeLeft(360000), L"剩余:100:00:00");
  EXPECT_EQ(vyu::ProgressPercent(0, 0), 0);
  EXPECT_EQ(vyu::ProgressPercent(3, 2), 66);
  EXPECT_EQ(vyu::ProgressPercent(5 * G, 5 * G), 100);
}

TEST(DownloadTexts, FailureAndStartTexts) {
  struct Row { std::string message; const wchar_t* text; } rows[] = {
      {"No space left on device", L"磁盘空间不足,请清理后继续下载"},
      {"File too large", L"磁盘空间不足,请清理后继续下载"},
      {"cannot open the data file: Permission denied", L"下载目录无法写入,请更换下载目录"},
      {"Read-only file system", L"下载目录无法写入,请更换下载目录"},
      {"HTTP 503", L"下载失败,请稍后重试"},
      {"", L"下载失败,请稍后重试"}};
  for (const Row& r : rows) EXPECT_EQ(vyu::FailureText(r.message), r.text) << r.message;
  struct Code { int code; const wchar_t* text; } codes[] = {
      {400212, L"账号暂停中,请恢复时间再使用"}, {400107, L"账户被禁用"},
      {400334, L"账号已在另一台设备登录，请重新登录"}, {-2, L"磁盘空间不足,请清理后继续下载"},
      {-3, L"下载目录无法写入,请更换下载目录"}, {-1, L"任务初始化失败"}, {12345, L"任务初始化失败"}};
  for (const Code& c : codes) EXPECT_EQ(vyu::StartFailureText(c.code), c.text) << c.code;
}

TEST(DownloadTexts, FirstRegionCode) {
  struct Row { const wchar_t* in; const wchar_t* out; } rows[] = {
      {L",,5,6", L"5"}, {L"7", L"7"}, {L"", L""}, {L",,,", L""}, {L"3,4", L"3"}, {L",x", L"x"}};
  for (const Row& r : rows) EXPECT_EQ(FirstRegionCode(r.in), r.out) << r.in;
}

TEST(DownloadTexts, TaskFolder) {
  EXPECT_EQ(vyu::TaskFolder(L"", L"D:\\Games\\", 25), L"D:\\Games\\25");
  EXPECT_EQ(vyu::TaskFolder(L"", L"D:\\Games", 25), L"D:\\Games\\25");
  EXPECT_EQ(vyu::TaskFolder(L"E:\\x", L"D:\\Games", 25), L"E:\\x\\25");
}

// --- the page in the main window

TEST_F(DownloadPageTest, PromptShowsStoresAndHandsTheFolder) {
  OnUi([&](ui::test::Driver& d) {
    struct Row {
      std::wstring typed;
      bool stays;            // the empty check keeps the prompt open
      std::wstring handed;   // what the callback gets
      std::wstring stored;   // the setting afterwards
      bool writes;           // the settings file changes
    } rows[] = {
        {L"   \t", true, L"", L"D:\\Games", false},
        // The settings file keeps the text; its reader trims it, as the profile functions do.
        {L" E:\\My Games ", false, L" E:\\My Games ", L"E:\\My Games", true},
        {L"D:\\Games", false, L"D:\\Games", L"D:\\Games", false},
    };
    for (const Row& r : rows) {
      SetFolder(L"D:\\Games");
      const std::string before = IniBytes();
      std::vector<std::wstring> results;
      CDPromptWnd* p = CDPromptWnd::Open(main_, [&](const std::wstring& f) { results.push_back(f); });
      ASSERT_NE(p, nullptr);
      d.Idle();
      auto* edit = dynamic_cast<ui::RichEdit*>(p->FindControl(L"downloadpath"));
      EXPECT_EQ(edit->GetText(), L"D:\\Games");
      EXPECT_FALSE(main_->IsWindowEnabled());
      edit->SetText(r.typed);
      d.Click(p, L"downloadbtn");
      if (r.stays) {
        EXPECT_EQ(Prompt(), p);
        EXPECT_EQ(Toast(), L"下载路径不能为空");
        EXPECT_TRUE(results.empty());
        d.Click(p, L"closebtn");
        EXPECT_EQ(results, std::vector<std::wstring>{L""});
      } else {
        EXPECT_EQ(results, std::vector<std::wstring>{r.handed});
      }
      EXPECT_EQ(Prompt(), nullptr);
      EXPECT_TRUE(main_->IsWindowEnabled());
      EXPECT_EQ(StoredFolder(), r.stored);
      EXPECT_EQ(IniBytes() != before, r.writes) << WideToUtf8(r.typed);
    }
    // A folder picked with the browser, then the close button: nothing saved, "" handed on.
    SetFolder(L"");
    const std::string before = IniBytes();
    std::vector<std::wstring> results;
    CDPromptWnd* p = CDPromptWnd::Open(main_, [&](const std::wstring& f) { results.push_back(f); });
    auto* edit = dynamic_cast<ui::RichEdit*>(p->FindControl(L"downloadpath"));
    EXPECT_EQ(edit->GetText(), L"");
    SnapshotOf(p, "download-prompt");
    fs::create_directories(root_ + "/picked");
    win32::ScriptFileDialogsForTest({root_ + "/picked", std::nullopt});
    d.Click(p, L"browsefolderdownload");
    EXPECT_NE(edit->GetText(), L"");
    const std::wstring picked = edit->GetText();
    d.Click(p, L"browsefolderdownload");  // cancelled: the edit keeps the pick
    EXPECT_EQ(edit->GetText(), picked);
    auto requests = win32::ScriptedFileDialogRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].folder);
    EXPECT_EQ(requests[0].title, L"Browse for folder...");
    d.Click(p, L"closebtn");
    EXPECT_EQ(results, std::vector<std::wstring>{L""});
    EXPECT_EQ(IniBytes(), before);
  });
}

TEST_F(DownloadPageTest, GameListFiltersAndTabs) {
  Library({Game(1, L"Steam"), Game(2, L"腾讯平台"), Game(3, L"Origin"), Game(4, L"Epic", 1, false),
           Game(5, L"Steam", 0)});
  {
    GameInfo plain = Game(6, L"Steam");
    plain.is_download_game = 0;  // not downloadable: never listed
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList2 = {plain};
    dc_->m_userSession.m_freeGameIds = {3, 5};
  }
  OnUi([&](ui::test::Driver& d) {
    OpenPage(d);
    EXPECT_EQ(Page()->CurrentContent(), L"downloadcontent");
    EXPECT_TRUE(Visible(L"download_none"));
    SnapshotOf(main_, "download-list");
    // "去下载" of the empty list shows every downloadable game.
    d.Click(main_, L"todownload");
    EXPECT_EQ(Page()->CurrentContent(), L"all");
    EXPECT_EQ(ListedGames().size(), 5u);
    d.Click(main_, L"downloadcontent");
    struct Row { std::wstring filter; std::vector<int> ids; } rows[] = {
        {L"all", {1, 2, 3, 4, 5}}, {L"platform", {2}}, {L"Steam", {1, 5}}, {L"steam", {}},
        {L"", {1, 2, 3, 4, 5}}, {L"free", {3, 5}}, {L"Uplay", {}}, {L"Epic", {4}}};
    for (const Row& r : rows) {
      Page()->ShowContent(r.filter);
      EXPECT_EQ(ListedGames(), r.ids) << WideToUtf8(r.filter);
      EXPECT_EQ(main_->FindControl(L"nogamebox")->IsVisibleSelf(), r.ids.empty()) << WideToUtf8(r.filter);
      EXPECT_FALSE(Detail()->IsVisibleSelf());
    }
    // Tabs: one pushed, the others normal; the task list shows its current group.
    d.Click(main_, L"Steam");
    EXPECT_EQ(ListedGames(), (std::vector<int>{1, 5}));
    EXPECT_EQ(main_->FindControl(L"Steam")->GetState(), ui::kControlStatePushed);
    EXPECT_EQ(main_->FindControl(L"downloadcontent")->GetState(), ui::kControlStateNormal);
    d.Click(main_, L"all");
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_game_list"));
    ui::Control* first = list->GetItemAt(0);
    EXPECT_EQ(dynamic_cast<ui::Label*>(first->FindSubControl(L"region_code"))->GetText(), L"1");
    EXPECT_EQ(dynamic_cast<ui::Label*>(first->FindSubControl(L"game_server"))->GetText(), L"客户端高速下载");
    EXPECT_EQ(dynamic_cast<ui::Label*>(list->GetItemAt(3)->FindSubControl(L"game_server"))->GetText(), L"");
    EXPECT_EQ(dynamic_cast<ui::Label*>(list->GetItemAt(4)->FindSubControl(L"game_server"))->GetText(), L"高速通道下载加速");
    SnapshotOf(main_, "download-games");
    d.Click(main_, L"downloadcontent");
    EXPECT_TRUE(Detail()->IsVisibleSelf());
    for (const wchar_t* tab : {L"all", L"platform", L"Steam", L"Origin", L"Uplay", L"Epic", L"free"})
      EXPECT_EQ(main_->FindControl(tab)->GetState(), ui::kControlStateNormal) << WideToUtf8(tab);
    // A request from another window for a game of download type 0 opens it on the acc page.
    d.Click(main_, L"all");
    Page()->DownloadFromOutside(5);
    EXPECT_TRUE(Visible(L"acc_pane"));
    EXPECT_TRUE(Detail()->Items().empty());
    EXPECT_FALSE(Page()->GameList()->AddDownloadtaskOutside(99));
  });
}

TEST_F(DownloadPageTest, RequestGuardAndListedGame) {
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    int64_t seconds = 1000;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    // Game 8 has no file on the server: its start fails ("任务初始化失败") and nothing is listed.
    Detail()->AddTaskGuarded(1, 1, 8, 2, L"游戏8", L"D:\\Games");
    seconds += 1;
    Detail()->AddTaskGuarded(1, 1, 9, 2, L"游戏9", L"D:\\Games");  // 1 s later: dropped
    ASSERT_TRUE(WaitFor(d, [&] { return Toast() == L"任务初始化失败"; }));
    EXPECT_FALSE(fs::exists(win32::MapPath(L"D:\\Games\\9")));
    seconds += 2;
    files_->SetFile("/files/game_9.zip", dltest::RandomBytes(100000, 9));
    Detail()->AddTaskGuarded(1, 1, 9, 2, L"游戏9", L"D:\\Games");  // 2 s after the last: taken
    seconds += 2;
    Detail()->AddTaskGuarded(1, 1, 9, 2, L"游戏9", L"D:\\Games");  // still pending: dropped
    ASSERT_TRUE(WaitFor(d, [&] { return Item(9).has_value(); }));
    EXPECT_EQ(Toast(), L"添加到下载任务列表");
    EXPECT_EQ(Detail()->DownloadingCount(), 1);
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    // A listed game is not started again (a new task would delete the listed one's files).
    seconds += 5;
    Detail()->AddTaskGuarded(1, 1, 9, 2, L"游戏9", L"D:\\Games");
    d.Idle();
    EXPECT_EQ(Toast(), L"游戏已在下载列表,请删除后再重新下载");
    EXPECT_EQ(Detail()->Items().size(), 1u);
  });
}

// The main road: a game clicked, its folder confirmed, the file downloaded with progress into
// the "downloaded" group, its state file hidden a second later; then removed with its files.
TEST_F(DownloadPageTest, DownloadsWithProgressPauseAndResume) {
  Library({Game(7, L"Steam")});
  const std::string bytes = dltest::RandomBytes(6 << 20, 7);
  files_->SetFile("/files/game_7.zip", bytes);
  files_->SetFaults({.bytesPerSecond = 2 << 20});
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    OpenPage(d);
    int64_t ms = 0;
    Detail()->SetClocks(nullptr, [&] { return ms; }, [&] { return ms * 1000000; });
    RequestByPrompt(d, 7, L"E:\\Down");
    EXPECT_EQ(StoredFolder(), L"E:\\Down");
    EXPECT_EQ(Page()->CurrentContent(), L"all");
    ASSERT_TRUE(WaitFor(d, [&] { return Item(7).has_value(); }));
    d.Click(main_, L"downloadcontent");
    ASSERT_NE(Entry(7), nullptr);
    EXPECT_EQ(Text(L"downloading"), L"下载中(1)");
    // A sample within the throttle changes nothing; one after it shows the figures.
    ASSERT_TRUE(WaitFor(d, [&] {
      uint64_t t = 0, down = 0;
      auto task = dc_->m_downTaskMgr.FindTask(7);
      if (task) task->GetProgress(t, down);
      return down > 0;
    }));
    // The list samples running tasks every 500 ms of its loop; the throttle takes one a second.
    ms = 600;
    d.Advance(500);
    d.Idle();
    EXPECT_EQ(Item(7)->sizeText, L"-/-");
    ms = 1500;
    d.Advance(500);
    d.Idle();
    EXPECT_NE(Item(7)->sizeText, L"-/-");
    EXPECT_EQ(dynamic_cast<ui::Label*>(Entry(7)->FindSubControl(L"filesize"))->GetText(), Item(7)->sizeText);
    ms = 2000;  // 500 ms after that sample: dropped
    const std::wstring shown = Item(7)->sizeText;
    usleep(200000);
    d.Advance(500);
    d.Idle();
    EXPECT_EQ(Item(7)->sizeText, shown);
    EXPECT_NE(Item(7)->speedText, L"-Mb/s");
    EXPECT_EQ(Item(7)->timeLeftText.substr(0, 3), L"剩余:");
    // Pause by its button: no more bytes; the entry shows "start".
    ASSERT_TRUE(ClickIn(d, 7, L"pause"));
    EXPECT_EQ(Item(7)->state, 3);
    EXPECT_TRUE(Entry(7)->FindSubControl(L"start")->IsVisible());
    SnapshotOf(main_, "download-paused");
    usleep(300000);
    uint64_t t0 = 0, d0 = 0, d1 = 0;
    dc_->m_downTaskMgr.FindTask(7)->GetProgress(t0, d0);
    usleep(300000);
    dc_->m_downTaskMgr.FindTask(7)->GetProgress(t0, d1);
    EXPECT_EQ(d0, d1);
    EXPECT_LT(d1, bytes.size());
    files_->SetFaults({});
    ASSERT_TRUE(ClickIn(d, 7, L"start"));
    EXPECT_EQ(Item(7)->state, 2);
    // The entry changes on the worker's thread; the controls once the UI loop had the post.
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    EXPECT_EQ(Item(7)->state, 4);
    EXPECT_EQ(Item(7)->groupFlag, L"1");
    EXPECT_EQ(Item(7)->sizeText, L"6.00M/6.00M");
    EXPECT_EQ(Text(L"downloaded"), L"已下载(1)");
    EXPECT_EQ(Text(L"downloading"), L"下载中(0)");
    EXPECT_TRUE(Visible(L"download_none"));  // nothing left downloading
    const std::string data = DataFile(7, L"E:\\Down");
    EXPECT_EQ(dltest::Sha256(ReadFile(data)), dltest::Sha256(bytes));
    // Bytes after the resume point were served once: no range overlaps another.
    int64_t served = 0;
    for (const auto& g : files_->Gets()) served += g.sent;
    EXPECT_LE(served, static_cast<int64_t>(bytes.size()) + (256 << 10));
    const std::wstring td = L"E:\\Down\\7\\game_7.zip.td";
    ASSERT_TRUE(fs::exists(data + ".td"));
    EXPECT_FALSE(GetFileAttributesW(td.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    d.Advance(1000);
    d.Idle();
    EXPECT_TRUE(GetFileAttributesW(td.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    // The downloaded group: open the file and its folder, then remove it with its files.
    d.Click(main_, L"downloaded");
    ASSERT_NE(Entry(7), nullptr);
    SnapshotOf(main_, "download-done");
    ASSERT_TRUE(ClickIn(d, 7, L"openfolder"));
    ASSERT_TRUE(ClickIn(d, 7, L"openfile"));
    auto records = win32::ShellExecuteRecords();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].file, L"E:\\Down\\7");
    EXPECT_EQ(records.back().file, L"E:\\Down\\7\\game_7.zip");
    auto answer = AnswerPrompt(d, L"ok_btn");
    ASSERT_TRUE(ClickIn(d, 7, L"remove_ed"));
    EXPECT_EQ(*answer, L"确定要删除文件游戏7?");
    EXPECT_FALSE(Item(7).has_value());
    EXPECT_EQ(Text(L"downloaded"), L"已下载(0)");
    EXPECT_EQ(dc_->m_downTaskMgr.FindTask(7), nullptr);
    ASSERT_TRUE(WaitFor(d, [&] { return !fs::exists(data) && !fs::exists(data + ".td"); }));
  });
}

// Refused transfers stop the entry with a clear text; data and state stay; "start" resumes.
TEST_F(DownloadPageTest, FailureShownThenResumed) {
  const std::string bytes = dltest::RandomBytes(2 << 20, 11);
  files_->SetFile("/files/game_11.zip", bytes);
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    OpenPage(d);
    // Every GET refused: the worker gives up and reports.
    files_->SetFaults({.refuseGets = 1000, .refuseStatus = 403});
    Detail()->AddTaskGuarded(1, 1, 11, 2, L"游戏11", L"");
    ASSERT_TRUE(WaitFor(d, [&] { return Toast() == L"下载失败,请稍后重试"; }));
    EXPECT_EQ(Item(11)->state, 3);
    EXPECT_EQ(Item(11)->timeLeftText, L"下载失败");
    // The configured folder is the stored one; data and its state file stay.
    const std::string data = DataFile(11);
    EXPECT_TRUE(fs::exists(data));
    d.Click(main_, L"downloadcontent");
    ASSERT_TRUE(Entry(11)->FindSubControl(L"start")->IsVisible());
    files_->SetFaults({});
    ASSERT_TRUE(ClickIn(d, 11, L"start"));
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    EXPECT_EQ(dltest::Sha256(ReadFile(data)), dltest::Sha256(bytes));
    // The account token is in no log, task list or state file.
    dc_->m_downTaskMgr.StopAll();
    EXPECT_TRUE(svctest::Lacks(UmainLog(), "tok-SECRET-123", "umain.log"));
    EXPECT_TRUE(svctest::Lacks(ReadFile(root_ + "/downtask.json"), "tok-SECRET-123", "downtask.json"));
    EXPECT_TRUE(svctest::Lacks(ReadFile(data + ".td"), "tok-SECRET-123", "the state file"));
  });
}

// A folder that cannot be made (below a regular file) and a full disk are told clearly and
// leave nothing behind.
TEST_F(DownloadPageTest, UnwritableFolderAndFullDisk) {
  files_->SetFile("/files/game_12.zip", dltest::RandomBytes(300000, 12));
  files_->SetFile("/files/game_13.zip", dltest::RandomBytes(300000, 13));
  const std::string blocker = win32::MapPath(L"D:\\blocker");
  fs::create_directories(fs::path(blocker).parent_path());
  std::ofstream(blocker) << "a file, not a folder";
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    int64_t seconds = 100;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    Detail()->AddTaskGuarded(1, 1, 12, 2, L"游戏12", L"D:\\blocker\\sub");
    ASSERT_TRUE(WaitFor(d, [&] { return Toast() == L"下载目录无法写入,请更换下载目录"; }));
    EXPECT_TRUE(Detail()->Items().empty());
    EXPECT_EQ(dc_->m_downTaskMgr.FindTask(12), nullptr);
    EXPECT_EQ(ReadFile(blocker), "a file, not a folder");
    seconds += 10;
    win32::SetFailCallsForTest("GetDiskFreeSpaceExW");
    Detail()->AddTaskGuarded(1, 1, 13, 2, L"游戏13", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] { return Toast() == L"磁盘空间不足,请清理后继续下载"; }));
    EXPECT_TRUE(Detail()->Items().empty());
    EXPECT_FALSE(fs::exists(DataFile(13)));
    // Room made: the same request goes through.
    win32::SetFailCallsForTest("");
    seconds += 10;
    Detail()->AddTaskGuarded(1, 1, 13, 2, L"游戏13", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
  });
}

// A start that is refused (no room on the disk, no address from the service) takes away the
// folders it made for the game; folders that were there before, and what they hold, stay.
TEST_F(DownloadPageTest, RefusedStartRemovesTheFoldersItMade) {
  files_->SetFile("/files/game_14.zip", dltest::RandomBytes(300000, 14));
  const std::string kept = win32::MapPath(L"D:\\Kept\\14\\notes.txt");
  fs::create_directories(fs::path(kept).parent_path());
  std::ofstream(kept) << "the user's own file";
  struct Row {
    const char* why;
    const wchar_t* folder;       // the download folder asked for
    const wchar_t* gone;         // the first folder the start made (empty: none)
    bool noRoom;                 // the disk has no room; else the service refuses the address
    const wchar_t* toast;
  } rows[] = {
      {"no room, two new folders", L"D:\\New\\Games", L"D:\\New", true, L"磁盘空间不足,请清理后继续下载"},
      {"no address, one new folder", L"D:\\Games", L"D:\\Games\\14", false, L"账号暂停中,请恢复时间再使用"},
      {"no room, the folders were there", L"D:\\Kept", L"", true, L"磁盘空间不足,请清理后继续下载"},
  };
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 100;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    fs::create_directories(win32::MapPath(L"D:\\Games"));
    for (const Row& r : rows) {
      SCOPED_TRACE(r.why);
      seconds += 10;
      if (r.noRoom)
        win32::SetFailCallsForTest("GetDiskFreeSpaceExW");
      else
        sim_.Script("POST", "/client/game/file/download", simsvc::Answer::Coded(R"({"code":400212,"msg":"paused"})"));
      Detail()->AddTaskGuarded(1, 1, 14, 2, L"游戏14", r.folder);
      ASSERT_TRUE(WaitFor(d, [&] { return Toast() == r.toast; })) << WideToUtf8(Toast());
      win32::SetFailCallsForTest("");
      if (r.noRoom && *r.gone) SnapshotOf(main_, "download_refused_start");
      // The outcome came back to the list: nothing listed.
      EXPECT_TRUE(Detail()->Items().empty());
      EXPECT_EQ(dc_->m_downTaskMgr.FindTask(14), nullptr);
      const std::string task = win32::MapPath(std::wstring(r.folder) + L"\\14");
      if (*r.gone) {
        EXPECT_FALSE(fs::exists(win32::MapPath(r.gone))) << win32::MapPath(r.gone);
        EXPECT_FALSE(fs::exists(task)) << task;
      } else {
        EXPECT_TRUE(fs::is_directory(task)) << task;
        EXPECT_EQ(ReadFile(kept), "the user's own file");
        EXPECT_FALSE(fs::exists(task + "/game_14.zip"));
      }
      if (auto* shown = dynamic_cast<ui::Label*>(main_->FindControl(L"showtext"))) shown->SetText(L"");
    }
    EXPECT_TRUE(fs::is_directory(win32::MapPath(L"D:\\Games")));
  });
}

// After a restart a task whose state file is refused (not a record) is dropped at once: no entry
// shows it and the task list no longer names it, so every later restart agrees.
TEST_F(DownloadPageTest, RestartDropsATaskWhoseStateFileIsRefused) {
  files_->SetFile("/files/game_61.zip", dltest::RandomBytes(2 << 20, 61));
  files_->SetFaults({.bytesPerSecond = 1 << 20});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    Detail()->AddTaskGuarded(1, 1, 61, 2, L"游戏61", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] {
      uint64_t t = 0, down = 0;
      if (auto task = dc_->m_downTaskMgr.FindTask(61)) task->GetProgress(t, down);
      return down > 0;
    }));
    ASSERT_TRUE(ClickIn(d, 61, L"pause"));
    dc_->m_downTaskMgr.StopAll();  // the client's exit: state file and task list saved
    const std::string list = root_ + "/downtask.json";
    ASSERT_NE(ReadFile(list).find("game_61.zip"), std::string::npos) << ReadFile(list);
    std::ofstream(DataFile(61) + ".td", std::ios::trunc) << R"({"game_id":"sixty-one"})";
    for (int restart = 1; restart <= 2; ++restart) {
      SCOPED_TRACE(restart);
      CDownTaskMgr next;
      next.SetTaskListPath(list);
      auto* again = new vyu::CDownloadDetail(main_->Hosts(), &next);
      ASSERT_TRUE(again->Build());
      EXPECT_TRUE(again->Items().empty());
      EXPECT_EQ(again->DownloadingCount(), 0);
      EXPECT_TRUE(next.Tasks().empty());
      EXPECT_EQ(ReadFile(list).find("game_61"), std::string::npos) << ReadFile(list);
      delete again;
      next.StopAll();
    }
    EXPECT_TRUE(fs::exists(DataFile(61) + ".td.bad"));
    EXPECT_NE(UmainLog().find("CDownTaskMgr::LoadTaskList  dropped D:/Games/61/game_61.zip"), std::string::npos)
        << UmainLog();
  });
}

// A click asks for the login first, then for membership time; a closed prompt requests nothing.
TEST_F(DownloadPageTest, ClickChecksLoginTimeAndPromptClose) {
  Library({Game(21, L"Steam")});
  OnUi([&](ui::test::Driver& d) {
    OpenPage(d);
    auto clickTile = [&] {
      d.Click(main_, L"all");
      auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_game_list"));
      ui::Control* tile = list->GetItemAt(0)->FindSubControl(L"gameitem");
      main_->EnsureLayout();
      ui::UiRect r = tile->GetPos();
      d.ClickAt(main_, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    clickTile();
    EXPECT_EQ(Prompt(), nullptr);
    EXPECT_NE(Panes(main_).m_pLoginWnd, nullptr);  // the login window instead of a folder
    LogIn(-10);
    clickTile();
    EXPECT_EQ(Prompt(), nullptr);
    EXPECT_EQ(Toast(), L"加速时长不足,请充值");
    // The way to more time: the recharge window opens over the download page (once its web
    // token is back from the protocol thread), which stays shown and marked.
    ASSERT_TRUE(WaitFor(d, [&] { return Panes(main_).m_pRechargeWnd != nullptr; }));
    EXPECT_EQ(Panes(main_).m_pLeftNavPane->current_button(), L"game_download_btnb");
    EXPECT_TRUE(Visible(L"downloadbox"));
    Panes(main_).m_pRechargeWnd->Close(1);
    d.Idle();
    ASSERT_EQ(Panes(main_).m_pRechargeWnd, nullptr);
    ASSERT_TRUE(main_->IsWindowEnabled());
    LogIn();
    clickTile();
    ASSERT_NE(Prompt(), nullptr);
    d.Click(Prompt(), L"closebtn");
    EXPECT_EQ(Prompt(), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
    d.Idle();
    EXPECT_TRUE(Detail()->Items().empty());
    EXPECT_EQ(dc_->m_downTaskMgr.FindTask(21), nullptr);
  });
}

// A download the service refuses for lack of time (400213, 400920): the prompt
// "加速时长不足，请充值!" and the recharge window, as the bar's recharge entry opens it; nothing
// is listed.
TEST_F(DownloadPageTest, RefusedForTimeOpensTheRechargeWindow) {
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 1000;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    for (int code : {400213, 400920}) {
      SCOPED_TRACE(code);
      sim_.Script("POST", "/client/game/file/download",
                  simsvc::Answer::Coded("{\"code\":" + std::to_string(code) + ",\"msg\":\"no time\"}"));
      seconds += 5;
      Detail()->AddTaskGuarded(1, 1, 9, 2, L"游戏9", L"D:\\Games");
      ASSERT_TRUE(WaitFor(d, [&] { return Panes(main_).m_pRechargeWnd != nullptr; }));
      ui::Window* prompt = ui::test::Driver::FindWindow(L"uiPrompt");
      ASSERT_NE(prompt, nullptr);
      auto* text = dynamic_cast<ui::Label*>(prompt->FindControl(L"error_text_lb"));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->GetText(), L"加速时长不足，请充值!");
      EXPECT_TRUE(Detail()->Items().empty());
      EXPECT_EQ(Panes(main_).m_pLeftNavPane->current_button(), L"game_download_btnb");
      Panes(main_).m_pRechargeWnd->Close(1);
      prompt->Close(1);
      d.Idle();
      win32::AdvanceFakeClock(1000);  // past the recharge entry's debounce
    }
  });
}

// Removing a running download stops it and deletes its files; resuming one whose data file was
// deleted drops the entry and its task.
TEST_F(DownloadPageTest, RemoveMidTransferAndDeletedDataFile) {
  files_->SetFile("/files/game_31.zip", dltest::RandomBytes(4 << 20, 31));
  files_->SetFile("/files/game_32.zip", dltest::RandomBytes(4 << 20, 32));
  files_->SetFaults({.bytesPerSecond = 512 << 10});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 100;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    Detail()->AddTaskGuarded(1, 1, 31, 2, L"游戏31", L"D:\\Games");
    seconds += 5;
    Detail()->AddTaskGuarded(1, 1, 32, 2, L"游戏32", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadingCount() == 2; }));
    const std::string data31 = DataFile(31), data32 = DataFile(32);
    ASSERT_TRUE(fs::exists(data31));
    auto answer = AnswerPrompt(d, L"ok_btn");
    ASSERT_TRUE(ClickIn(d, 31, L"remove_ing"));
    EXPECT_EQ(*answer, L"确定要删除游戏31?");
    EXPECT_FALSE(Item(31).has_value());
    EXPECT_EQ(Text(L"downloading"), L"下载中(1)");
    EXPECT_EQ(dc_->m_downTaskMgr.FindTask(31), nullptr);
    ASSERT_TRUE(WaitFor(d, [&] { return !fs::exists(data31) && !fs::exists(data31 + ".td"); }));
    // A cancelled question keeps the entry.
    auto no = AnswerPrompt(d, L"cancel_btn");
    ASSERT_TRUE(ClickIn(d, 32, L"remove_ing"));
    EXPECT_TRUE(Item(32).has_value());
    // Paused, its data file deleted behind its back: "start" drops entry and task.
    ASSERT_TRUE(ClickIn(d, 32, L"pause"));
    usleep(200000);
    fs::remove(data32);
    ASSERT_TRUE(ClickIn(d, 32, L"start"));
    EXPECT_EQ(Toast(), L"文件已经被删除,请重新下载");
    EXPECT_FALSE(Item(32).has_value());
    EXPECT_EQ(Text(L"downloading"), L"下载中(0)");
    EXPECT_TRUE(Visible(L"download_none"));
    ASSERT_TRUE(WaitFor(d, [&] { return dc_->m_downTaskMgr.FindTask(32) == nullptr; }));
  });
}

// A pause click that is handled after the worker ended the transfer, while the report of its
// last chunk is still on its way to the window (the entry still shows "pause"): the download
// stays finished and goes to the downloaded group.
TEST_F(DownloadPageTest, PauseCrossingTheLastChunkLeavesTheDownloadFinished) {
  files_->SetFile("/files/game_61.zip", dltest::RandomBytes(2 << 20, 61));
  files_->SetFaults({.bytesPerSecond = 512 << 10});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    Detail()->AddTaskGuarded(1, 1, 61, 2, L"游戏61", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadingCount() == 1 && Entry(61); }));
    ui::Control* pause = Entry(61)->FindSubControl(L"pause");
    ASSERT_TRUE(pause && pause->IsVisible());
    ASSERT_EQ(Item(61)->state, 2);
    // The click waits in the window's queue until the worker has ended the task.
    main_->EnsureLayout();
    const ui::UiRect r = pause->GetPos();
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    d.Post(main_, WM_MOUSEMOVE, 0, at);
    d.Post(main_, WM_LBUTTONDOWN, MK_LBUTTON, at);
    d.Post(main_, WM_LBUTTONUP, 0, at);
    ASSERT_TRUE(kestest::Eventually("the worker ended the transfer", [&] { return Item(61)->state == 4; }));
    d.Idle();
    EXPECT_EQ(Item(61)->state, 4);
    EXPECT_EQ(Item(61)->groupFlag, L"1");
    EXPECT_EQ(Detail()->DownloadingCount(), 0);
    EXPECT_EQ(Detail()->DownloadedCount(), 1);
    EXPECT_EQ(Text(L"downloaded"), L"已下载(1)");
  });
}

// A click on an entry's pause button pauses that entry, also when an entry above it has just
// finished and its move to the "downloaded" group is still queued: the click reaches the entry
// under the pointer, the move runs after it, and the entry below runs on.
TEST_F(DownloadPageTest, PauseAsAnEntryAboveFinishesPausesTheEntryClicked) {
  files_->SetFile("/files/game_71.zip", dltest::RandomBytes(20000, 71));
  files_->SetFile("/files/game_72.zip", dltest::RandomBytes(2 << 20, 72));
  files_->SetFile("/files/game_73.zip", dltest::RandomBytes(2 << 20, 73));
  files_->SetFaults({.bytesPerSecond = 1 << 10});  // nothing ends while the three are listed
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 100;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    for (int id : {71, 72, 73}) {
      seconds += 5;
      Detail()->AddTaskGuarded(1, 1, id, 2, L"游戏" + std::to_wstring(id), L"D:\\Games");
      ASSERT_TRUE(WaitFor(d, [&] { return Entry(id) != nullptr; })) << id;
    }
    // 71 ends at full speed; its report queues the move while the UI loop stands still.
    files_->SetFaults({.bytesPerSecond = 256 << 10});
    ASSERT_TRUE(kestest::Eventually("71 downloaded", [&] { return Item(71)->state == 4; }));
    ASSERT_NE(Entry(71), nullptr);  // still shown: the move has not run yet
    ASSERT_TRUE(ClickIn(d, 72, L"pause"));
    EXPECT_EQ(Entry(71), nullptr);
    EXPECT_EQ(Item(72)->state, 3);
    EXPECT_EQ(Item(73)->state, 2);
    EXPECT_TRUE(dc_->m_downTaskMgr.FindTask(72)->IsStopped());
    EXPECT_FALSE(dc_->m_downTaskMgr.FindTask(73)->IsStopped());
    SnapshotOf(main_, "download_pause_row_below_a_finished_one");
    ASSERT_TRUE(ClickIn(d, 72, L"start"));
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 3; }));
  });
}

// After a restart an unfinished download comes back paused and resumes where it stopped (the
// bytes before that point are not fetched again); a finished one comes back downloaded.
TEST_F(DownloadPageTest, RestartRestoresPausedAndResumes) {
  const std::string bytes = dltest::RandomBytes(3 << 20, 41);
  files_->SetFile("/files/game_41.zip", bytes);
  files_->SetFile("/files/game_42.zip", dltest::RandomBytes(200000, 42));
  files_->SetFaults({.bytesPerSecond = 1 << 20});
  Library({Game(41, L"Steam"), Game(42, L"Steam")});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 100;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    Detail()->AddTaskGuarded(1, 1, 42, 2, L"游戏42", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    seconds += 5;
    Detail()->AddTaskGuarded(1, 1, 41, 2, L"游戏41", L"D:\\Games");
    ASSERT_TRUE(WaitFor(d, [&] {
      uint64_t t = 0, down = 0;
      if (auto task = dc_->m_downTaskMgr.FindTask(41)) task->GetProgress(t, down);
      return down > (300u << 10);
    }));
    ASSERT_TRUE(ClickIn(d, 41, L"pause"));
    usleep(200000);
    uint64_t total = 0, paused = 0;
    dc_->m_downTaskMgr.FindTask(41)->GetProgress(total, paused);
    ASSERT_LT(paused, bytes.size());
    dc_->m_downTaskMgr.StopAll();  // the client's exit: state files and the task list saved
    files_->SetFaults({});
    files_->ClearLog();

    CDownTaskMgr next;
    next.SetTaskListPath(root_ + "/downtask.json");
    next.SetChunkSize(256 << 10);
    auto* again = new vyu::CDownloadDetail(main_->Hosts(), &next);
    ASSERT_TRUE(again->Build());
    auto find = [&](int id) {
      for (const DownloadItem& e : again->Items())
        if (e.gameIdText == std::to_wstring(id)) return std::optional<DownloadItem>(e);
      return std::optional<DownloadItem>();
    };
    ASSERT_TRUE(find(41) && find(42));
    EXPECT_EQ(find(41)->state, 3);
    EXPECT_EQ(find(41)->groupFlag, L"0");
    EXPECT_EQ(find(41)->name, L"游戏41");
    EXPECT_EQ(find(42)->state, 4);
    EXPECT_EQ(find(42)->groupFlag, L"1");
    EXPECT_EQ(again->DownloadingCount(), 1);
    EXPECT_EQ(again->DownloadedCount(), 1);
    next.FindTask(41)->Resume();
    ASSERT_TRUE(WaitFor(d, [&] { return find(41)->state == 4; }));
    EXPECT_EQ(dltest::Sha256(ReadFile(DataFile(41))), dltest::Sha256(bytes));
    for (const auto& g : files_->Gets()) EXPECT_GE(g.first, static_cast<int64_t>(paused)) << "fetched again";
    delete again;
    next.StopAll();
  });
}

// A disk that fills up during the transfer (a small tmpfs in this test's own mount namespace):
// the entry stops with the disk text, its data and state stay, and it resumes once room is made.
TEST_F(DownloadPageTest, DiskFullMidTransferThenResumed) {
  const std::string small = win32::MapPath(L"D:\\Small");
  fs::create_directories(small);
  if (!private_mounts_ || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "no private tmpfs here (" << std::strerror(errno) << "); the start-time check covers a full disk";
  const std::string bytes = dltest::RandomBytes(1536 << 10, 51);
  files_->SetFile("/files/game_51.zip", bytes);
  files_->SetFaults({.bytesPerSecond = 512 << 10});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    Detail()->AddTaskGuarded(1, 1, 51, 2, L"游戏51", L"D:\\Small");
    ASSERT_TRUE(WaitFor(d, [&] {
      uint64_t t = 0, down = 0;
      if (auto task = dc_->m_downTaskMgr.FindTask(51)) task->GetProgress(t, down);
      return down > 0;
    }, 20)) << WideToUtf8(Toast());
    {
      std::ofstream filler(small + "/filler", std::ios::binary);
      std::string block(64 << 10, 'x');
      for (int i = 0; i < 40 && filler.write(block.data(), block.size()); ++i) {}
    }
    ASSERT_TRUE(WaitFor(d, [&] { return Toast() == L"磁盘空间不足,请清理后继续下载"; }));
    EXPECT_EQ(Item(51)->state, 3);
    EXPECT_EQ(Item(51)->timeLeftText, L"下载失败");
    const std::string data = small + "/51/game_51.zip";
    EXPECT_TRUE(fs::exists(data));
    fs::remove(small + "/filler");
    files_->SetFaults({});
    ASSERT_TRUE(ClickIn(d, 51, L"start"));
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    EXPECT_EQ(dltest::Sha256(ReadFile(data)), dltest::Sha256(bytes));
  });
  dc_->m_downTaskMgr.StopAll();
  umount2(small.c_str(), MNT_DETACH);
}

// A report for a game whose entry is gone changes nothing; updates posted for a task list that
// is gone do not run.
TEST_F(DownloadPageTest, ReportsWithoutEntryOrList) {
  OnUi([&](ui::test::Driver& d) {
    Detail()->OnTaskProgress(2, "", 100, 42, L"x");
    Detail()->OnTaskProgress(4, "", 100, 42, L"x");
    Detail()->OnTaskProgress(6, "No space left on device", 100, 42, L"x");
    d.Advance(2000);
    d.Idle();
    EXPECT_TRUE(Detail()->Items().empty());
    EXPECT_EQ(Text(L"downloaded"), L"已下载(0)");
    // Posted updates of a list that is gone do not run.
    auto* lone = new vyu::CDownloadDetail(main_->Hosts());
    ASSERT_TRUE(lone->Build());
    lone->AddItem(L"x", L"42", L"D:/x/y.zip");
    lone->OnTaskProgress(4, "", 100, 42, L"x");
    delete lone;
    d.Advance(2000);
    d.Idle();
  });
}

}  // namespace
}  // namespace acctest

// Kestrun.exe start-up and shutdown in real processes (headless kit), each test on a fresh
// simulated machine with the stand-in service: the order of the steps as the logs, the engine
// journal and the shell's records show it, the tray menu, exit with code 0 by the close button, the
// single-instance rule across processes (visible, stopped and minimised first instances), the
// page server's ownership at exit, the skin read from disk without the archive, and the
// start-up failures.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <regex>
#include <thread>

#include "../../support/kestrun_process.h"
#include "service_sim.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kStartMs = 60000;  // upper bounds only: a slow sanitizer build on a busy machine
constexpr int kExitMs = 60000;
const char kMain[] = "uimainframehost";
const char kMenu[] = "NIM_DUILIB_MENU_WINDOW";

// Lines of a log file written by one process (its id is the first field of the prefix).
std::vector<std::string> LinesOf(const std::string& text, pid_t pid) {
  char tag[32];
  snprintf(tag, sizeof tag, "] [%06d:", (int)pid);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(tag) != std::string::npos) out.push_back(line);
  return out;
}

// Index of the first line holding `needle`, -1 when none.
int Find(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return (int)i;
  return -1;
}

std::vector<std::string> FileLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class KestrunStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(""));
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    env_["KESTRUN_CA_FILE"] = sim_.CaFile();
    env_["KESTRUN_CONNECT_TO"] = list;
    env_["KESTRUN_TIME_SCALE"] = "100";
    env_["KESTRUN_DRAVIK_JOURNAL"] = (m_.dir() / "dravik.journal").string();
    m_.InstallClient();
    // A stored account: the start-up load reads it and asks the service for its membership.
    fs::create_directories(m_.program() / "datacenter");
    std::ofstream(m_.program() / "datacenter" / "user.info")
        << "{\"account_token\":\"shell-token\",\"kestrun_number\":7,\"nickname\":\"shell\"}";
  }
  void TearDown() override { sim_.Stop(); }

  // Starts an instance and waits until its driver answers.
  std::unique_ptr<Process> Start(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {"-noupdate"}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    auto p = std::make_unique<Process>(m_, args, env);
    return p;
  }
  // The tray icon's right click shows its menu over the main window.
  void OpenTrayMenu(Driver& d) {
    ASSERT_TRUE(d.Tray("right")) << (d.last().size() > 1 ? d.last()[1] : "");
    ASSERT_TRUE(d.Wait(kMenu, "visible", kStartMs));
  }
  // Exit as a person does: the main window's close button asks how to close (the exit window
  // of a fresh setting); "quit" and "yes" close the main window with code 0 (the exit steps).
  void ExitThroughCloseButton(Driver& d) {
    ASSERT_TRUE(d.Click(kMain, "systemclosebtn"));
    ASSERT_TRUE(d.Wait("uiExit", "visible", kStartMs));
    ASSERT_TRUE(d.Click("uiExit", "exit_close_quit"));
    ASSERT_TRUE(d.Click("uiExit", "yes"));
  }
  std::string Umain() { return m_.Log("log/umain.log"); }

  simsvc::ServiceSim sim_;
  Machine m_;
  std::map<std::string, std::string> env_;
};

TEST_F(KestrunStartupTest, StartsInOrderShowsItsWindowAndTrayMenuAndExitsWithZero) {
  // A hung earlier instance without a window, its name in other letter case: ended at start.
  fs::copy_file("/bin/sleep", m_.program() / "kestrun.EXE");
  Process hung(m_, {"120"}, {}, "kestrun.EXE");
  ASSERT_TRUE(hung.started());
  auto p = Start();
  ASSERT_TRUE(p->started());
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait(kMain, "visible", kStartMs));
  EXPECT_EQ(hung.Wait(kExitMs), 128 + SIGKILL);
  // Visible means both start-up events arrived: the batch's end (1) and the home page's (40).
  auto info = d.WindowInfo(kMain);
  ASSERT_GE(info.size(), 8u);
  EXPECT_EQ(info[7], "Kestrun加速器");
  std::string png = (m_.dir() / "main.png").string();
  ASSERT_TRUE(d.Snapshot(kMain, png));
  EXPECT_GT(fs::file_size(png), 1000u);
  OpenTrayMenu(d);
  ASSERT_TRUE(d.Snapshot(kMenu, (m_.dir() / "menu.png").string()));

  ExitThroughCloseButton(d);
  EXPECT_EQ(p->Wait(kExitMs), 0);

  std::vector<std::string> ui = LinesOf(Umain(), p->pid());
  int release = Find(ui, "===========ReleaseOnExit()============= ");
  int loop_end = Find(ui, "wWinMain: exit from thread loop. Ready to clean resource.");
  int process_end = Find(ui, "wWinMain: exit from the process.");
  ASSERT_GE(release, 0);
  EXPECT_GT(loop_end, release);
  EXPECT_GT(process_end, loop_end);
  // The Log thread ran the start hook's last line.
  EXPECT_GE(Find(LinesOf(m_.Log("main.log"), p->pid()), "show mainwnd"), 0);
  // The engine: loaded on the Engin thread at start, released by the exit task.
  std::vector<std::string> journal = FileLines(m_.dir() / "dravik.journal");
  int init = -1, rel = -1;
  for (size_t i = 0; i < journal.size(); ++i) {
    if (init < 0 && journal[i].rfind("Init|", 0) == 0) init = (int)i;
    if (journal[i].rfind("Release|", 0) == 0) rel = (int)i;
  }
  ASSERT_GE(init, 0) << "journal lines: " << journal.size();
  EXPECT_GT(rel, init);
  // Orrikel.exe was started from the program folder, in that folder.
  bool orrikel = false;
  for (const auto& line : FileLines(m_.root() / "machine" / "shellexecute.log"))
    if (line.find("Orrikel.exe") != std::string::npos) orrikel = true;
  EXPECT_TRUE(orrikel);
}

TEST_F(KestrunStartupTest, SecondInstanceBringsUpTheVisibleFirstAndExitsWithZero) {
  auto a = Start();
  Driver da(a->driver_path());
  ASSERT_TRUE(da.Connect(kStartMs, a.get()));
  ASSERT_TRUE(da.Wait(kMain, "visible", kStartMs));
  // A page server the first instance did not start: nobody's exit may end it.
  fs::copy_file("/bin/sleep", m_.program() / "Haldrum.exe");
  Process server(m_, {"120"}, {}, "Haldrum.exe");
  ASSERT_TRUE(server.started());

  auto b = Start();
  EXPECT_EQ(b->Wait(kExitMs), 0);
  EXPECT_TRUE(a->Running());
  EXPECT_TRUE(server.Running());
  std::vector<std::string> second = LinesOf(Umain(), b->pid());
  EXPECT_GE(Find(second, "wWinMain: exit from the process."), 0);
  EXPECT_LT(Find(second, "===========ReleaseOnExit()"), 0);  // it never made a main window
  // It went through the whole start hook: its Log thread wrote "show mainwnd".
  EXPECT_GE(Find(LinesOf(m_.Log("main.log"), b->pid()), "show mainwnd"), 0);
  auto info = da.WindowInfo(kMain);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], "1");

  ExitThroughCloseButton(da);
  EXPECT_EQ(a->Wait(kExitMs), 0);
  EXPECT_TRUE(server.Running());  // not started by either instance
}

TEST_F(KestrunStartupTest, MinimisedFirstInstanceIsRestoredAndTheSecondExits) {
  auto a = Start();
  Driver da(a->driver_path());
  ASSERT_TRUE(da.Connect(kStartMs, a.get()));
  ASSERT_TRUE(da.Wait(kMain, "visible", kStartMs));
  ASSERT_TRUE(da.Ok({"show", kMain, "6"}));  // SW_MINIMIZE
  ASSERT_TRUE(da.Wait(kMain, "minimised", 5000));

  auto b = Start();
  EXPECT_EQ(b->Wait(kExitMs), 0);
  auto info = da.WindowInfo(kMain);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], "1");  // visible
  EXPECT_EQ(info[1], "0");  // no longer minimised
  ExitThroughCloseButton(da);
  EXPECT_EQ(a->Wait(kExitMs), 0);
}

TEST_F(KestrunStartupTest, StoppedFirstInstanceIsEndedAndTheSecondGoesOn) {
  auto a = Start();
  Driver da(a->driver_path());
  ASSERT_TRUE(da.Connect(kStartMs, a.get()));
  ASSERT_TRUE(da.Wait(kMain, "visible", kStartMs));
  ASSERT_TRUE(a->Kill(SIGSTOP));  // hung: its window answers nothing

  // Each of the second instance's calls on the hung window waits out this time-out.
  auto b = Start({{"KESTRUN_WINDOW_CALL_TIMEOUT_MS", "1000"}});
  Driver db(b->driver_path());
  ASSERT_TRUE(db.Connect(kStartMs, b.get()));
  EXPECT_EQ(a->Wait(kExitMs), 128 + SIGKILL);  // ended by the second instance
  ASSERT_TRUE(db.Wait(kMain, "visible", kStartMs));
  ExitThroughCloseButton(db);
  EXPECT_EQ(b->Wait(kExitMs), 0);
}

TEST_F(KestrunStartupTest, WithoutTheSkinResourceTheSkinsComeFromDisk) {
  fs::copy(fs::path(KESTRUN_RESOURCES_STAGE) / "resources", m_.program() / "resources", fs::copy_options::recursive);
  auto p = Start({{"KESTRUN_REMOVE_RESOURCES", "THEME/110"}});
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait(kMain, "visible", kStartMs));
  // Built from the disk copy of the skin: its title buttons are there.
  auto close = d.ControlInfo(kMain, "systemclosebtn");
  ASSERT_GE(close.size(), 1u);
  EXPECT_EQ(close[0], "1");
  ExitThroughCloseButton(d);
  EXPECT_EQ(p->Wait(kExitMs), 0);
}

TEST_F(KestrunStartupTest, OleInitializeFailingEndsWithZeroAfterTheFirstFiveSteps) {
  fs::remove_all(m_.program() / "log");
  auto p = Start({{"KESTRUN_FAIL_CALLS", "OleInitialize"}});
  EXPECT_EQ(p->Wait(kExitMs), 0);
  EXPECT_TRUE(fs::is_directory(m_.program() / "log"));  // step 3 ran
  std::vector<std::string> ui = LinesOf(Umain(), p->pid());
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_NE(ui[0].find("[FATAL]"), std::string::npos);
  EXPECT_NE(ui[0].find("wWinMain: OleInitialize returns with error  8"), std::string::npos) << ui[0];
  // Nothing after step 6: no UI thread, no workers, no engine, no helper program.
  EXPECT_FALSE(fs::exists(m_.program() / "main.log"));
  EXPECT_FALSE(fs::exists(m_.dir() / "dravik.journal"));
  EXPECT_FALSE(fs::exists(m_.root() / "machine" / "shellexecute.log"));
}

TEST_F(KestrunStartupTest, BrowserRuntimeFailingEndsWithZeroAndALogLine) {
  auto p = Start({{"KESTRUN_FAIL_CALLS", "CefInitialize"}});
  EXPECT_EQ(p->Wait(kExitMs), 0);
  std::vector<std::string> ui = LinesOf(Umain(), p->pid());
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_NE(ui[0].find("[FATAL]"), std::string::npos);
  EXPECT_NE(ui[0].find("wWinMain: nim_comp::CefManager::GetInstance()->Initialize returns with error  "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(m_.dir() / "dravik.journal"));
}

TEST_F(KestrunStartupTest, WithoutTheBrowserFolderItEndsBeforeAnythingElse) {
  fs::remove_all(m_.program() / "cef");
  auto p = Start();
  // The message box names the missing folder and waits for its button.
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait("MessageBox", "visible", kStartMs));
  auto text = d.ControlInfo("MessageBox", "text");
  ASSERT_GE(text.size(), 3u);
  EXPECT_NE(text[2].find("C:\\Kestrun\\cef"), std::string::npos) << text[2];
  EXPECT_TRUE(p->Running());
  // The click ends the process, which may go before its reply does.
  d.Click("MessageBox", "ok");
  EXPECT_EQ(p->Wait(kExitMs), 0);
  EXPECT_TRUE(fs::is_directory(m_.program() / "log"));  // made before the browser folder test
  EXPECT_TRUE(LinesOf(Umain(), p->pid()).empty());
  EXPECT_FALSE(fs::exists(m_.dir() / "dravik.journal"));
}

// The stored account of an older client (token and number in the clear, readable by all) is
// sealed by the start and stays sealed and private through the whole run and its exit.
TEST_F(KestrunStartupTest, AnOlderAccountFileIsSealedAtStartAndStaysSoThroughExit) {
  const fs::path file = m_.program() / "datacenter" / "user.info";
  std::ofstream(file) << "{\"account_token\":\"shell-token\",\"kestrun_number\":7,\"nickname\":\"shell\","
                         "\"mobile_num\":\"13755550000\",\"client_ip_info\":{\"isp\":\"\xB5\xE7\xD0\xC5\"}}";
  fs::permissions(file, fs::perms(0644));
  auto p = Start();
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait(kMain, "visible", kStartMs));
  ExitThroughCloseButton(d);
  EXPECT_EQ(p->Wait(kExitMs), 0);
  const std::string bytes = kestest::ReadFile(file);
  EXPECT_EQ(bytes.find("shell-token"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("13755550000"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"isp\" : \"\xE7\x94\xB5\xE4\xBF\xA1\""), std::string::npos) << bytes;  // UTF-8
  EXPECT_NE(bytes.find("\"nickname\" : \"shell\""), std::string::npos) << bytes;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  for (const char* log : {"log/umain.log", "log/Logic.log", "log/main.log"}) {
    EXPECT_EQ(m_.Log(log).find("shell-token"), std::string::npos) << log;
    EXPECT_EQ(m_.Log(log).find("13755550000"), std::string::npos) << log;
  }
}

// The logs name the account number: the log folder and every log file, "font.log" beside the
// program among them, are the user's alone from the first start on a fresh machine.
TEST_F(KestrunStartupTest, LogFolderAndLogFilesArePrivateFromTheFirstStart) {
  ASSERT_FALSE(fs::exists(m_.program() / "log"));
  auto p = Start();
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait(kMain, "visible", kStartMs));
  ExitThroughCloseButton(d);
  EXPECT_EQ(p->Wait(kExitMs), 0);
  auto mode = [](const fs::path& f) { return fs::status(f).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(m_.program() / "log"), fs::perms(0700));
  // Every file of the log folder, and the logs beside the program.
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(m_.program() / "log"))
    if (e.is_regular_file()) logs.push_back(e.path());
  for (const auto& e : fs::directory_iterator(m_.program()))
    if (e.is_regular_file() && e.path().extension() == ".log") logs.push_back(e.path());
  for (const fs::path& f : {m_.program() / "log" / "umain.log", m_.program() / "main.log", m_.program() / "font.log"})
    EXPECT_NE(std::find(logs.begin(), logs.end(), f), logs.end()) << f;
  for (const fs::path& f : logs) EXPECT_EQ(mode(f), fs::perms(0600)) << f;
}

// A client killed with SIGKILL takes its page server with it: the server watches the process
// that started it and ends as soon as that is gone.
TEST_F(KestrunStartupTest, AKilledClientsPageServerEndsWithinTwoSeconds) {
  kestest::Place(fs::path(KESTRUN_TEST_BIN_DIR) / "Haldrum.exe", m_.program() / "Haldrum.exe");
  fs::create_directories(m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp");
  auto p = Start({{"KESTRUN_PAGE_SERVER_ADDRESS", "127.0.0.1:0"}});
  Driver d(p->driver_path());
  ASSERT_TRUE(d.Connect(kStartMs, p.get()));
  ASSERT_TRUE(d.Wait(kMain, "visible", kStartMs));
  // The server's record: "<pid>|<folder>|<port>|...", written once it listens.
  std::string record;
  for (int i = 0; i < 6000 && record.find('|') == std::string::npos; ++i) {
    record = kestest::ReadFile(m_.root() / "sim" / "haldrum.log");
    if (record.find('|') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(record.find('|'), std::string::npos) << "the page server did not start";
  const pid_t server = std::stoi(record.substr(0, record.find('|')));
  const int server_fd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  ASSERT_GE(server_fd, 0) << "the page server is not running";
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Kill(SIGKILL));
  pollfd gone{server_fd, POLLIN, 0};
  const int ended = poll(&gone, 1, 2000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
  close(server_fd);
  EXPECT_EQ(ended, 1) << "the page server still runs 2 s after its client was killed";
  std::printf("page server gone %lld ms after its client was killed\n", static_cast<long long>(ms));
  EXPECT_EQ(p->Wait(kExitMs), 128 + SIGKILL);
}

}  // namespace

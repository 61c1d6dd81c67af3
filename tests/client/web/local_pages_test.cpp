// The local page server is the one this client started, at the address it reported: the login
// and recharge pages come from there; nothing is ever asked of the product's fixed address
// 127.0.0.1:10355 that no server of ours reported, a server that does not answer this run's
// check value gets no page request and no token, and the fallback is the web host's address
// exactly as the service gives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "../ui/mainframe_fixture.h"
#include "web/cloginwnd.h"
#include "web/crechargewnd.h"
#include "web/page_addresses.h"
#include "../ui/mainframe_access.h"

namespace {

using mftest::Drain;
using mftest::ReadBytes;
namespace fs = std::filesystem;

// A loopback listener that records the first line of every request it gets and answers each
// with `answer` (an HTTP body; empty: it closes without a word).
class Recorder {
 public:
  Recorder(int port, std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Another program may hold the port a little while (a test of another build ending).
    for (int tries = 0; tries < 300; ++tries) {
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        bound_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound_ || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Recorder() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return bound_; }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      if (!answer_.empty()) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Ends the page server this test's client started, when it still runs as a child of this
// process (through a pidfd, so a pid used again by another program is never hit).
void EndStartedServer() {
  const pid_t pid = static_cast<pid_t>(CLogicHelper::LocalWebServerPid());
  if (pid <= 0) return;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren != std::string::npos && std::atoi(stat.c_str() + paren + 4) == getpid()) {
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 60000);
  }
  close(fd);
}

class LocalPagesTest : public mftest::MainFrameTest {
 protected:
  void SetUp() override {
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Haldrum.exe", programDir_ + "/Haldrum.exe");
    const std::string site = win32::MapPath(L"C:\\ProgramData\\Kestrun_Person\\cef_temp");
    mftest::WriteBytes(site + "/login.html", "<html>local login</html>");
    mftest::WriteBytes(site + "/recharge.html", "<html>local recharge</html>");
  }
  void TearDown() override {
    EndStartedServer();
    CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:10355");
    MainFrameTest::TearDown();
  }
  void Settle(ui::test::Driver& d) {
    for (int i = 0; i < 3; ++i) {
      Drain(THREAD_PROTO);
      nim_comp::CefManager::WaitForFetches(10000);
      d.Idle();
    }
  }
  std::string ReportFile() { return DataFile("pageserver.txt"); }
  // The headless browser reaches these loopback ports as they are (the stand-in service's
  // list sends every other address to a closed port, which would hide a request made there).
  void Reach(std::initializer_list<int> ports) {
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    for (int port : ports) {
      const std::string p = std::to_string(port);
      net.connect_to.insert(net.connect_to.begin(), "127.0.0.1:" + p + ":127.0.0.1:" + p);
    }
    nim_comp::CefManager::SetNetworkSettings(net);
  }
  static int PortOf(const std::string& base) { return std::atoi(base.c_str() + base.rfind(':') + 1); }
  // Waits for the started server's report (true) or its end (false), 60 s at most.
  bool ServerReported() {
    for (int i = 0; i < 6000; ++i) {
      if (!ReadBytes(ReportFile()).empty()) return true;
      if (!win32::ProcessAlive(CLogicHelper::LocalWebServerPid())) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The login and recharge roads of a signed-in user; the addresses their windows loaded.
  std::pair<std::wstring, std::wstring> LoginAndRecharge(ui::test::Driver& d, CMainFrameHost* main) {
    main->ShowLoginWnd(false);
    Settle(d);
    EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);
    std::wstring login = Panes(main).m_pLoginWnd ? Panes(main).m_pLoginWnd->GetBrowser()->GetURL() : L"";
    if (Panes(main).m_pLoginWnd) login_remote_ = Panes(main).m_pLoginWnd->GetRemoteUrl();
    SignIn("tok-LOCAL");
    main->AfterLogin();
    main->ShowRechargeWnd(std::string());
    Settle(d);
    EXPECT_NE(Panes(main).m_pRechargeWnd, nullptr);
    std::wstring recharge = Panes(main).m_pRechargeWnd ? Panes(main).m_pRechargeWnd->GetBrowser()->GetURL() : L"";
    return {login, recharge};
  }
  // The web host's recharge address of the service's pages, built here as the service gives
  // it: base, page, token and channel, and no timestamp.
  std::wstring RemoteRecharge() {
    return GetWebBaseUrl() + L"recharge.html?lang=zh_CN&account_token=" + Utf8ToWide(UrlEncode(dc_->GetUserCopy().m_webToken)) +
           L"&src_channel=" + Utf8ToWide(UrlEncode(WideToUtf8(dc_->m_clientConfig.m_strChannel)));
  }
  std::wstring login_remote_;
};

TEST_F(LocalPagesTest, PagesComeFromTheReportedServerAndNeverFromTheFixedAddress) {
  Recorder fixed(10355, "");
  ASSERT_TRUE(fixed.ok()) << "127.0.0.1:10355 stayed taken";
  struct Row {
    const char* name;
    const wchar_t* address;  // the page server's start address
    bool up;                 // it listens (the fixed port is the recorder's)
  } rows[] = {{"a free port", L"127.0.0.1:0", true}, {"the fixed port, taken", L"127.0.0.1:10355", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CLogicHelper::SetLocalWebServerAddress(r.address);
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      ASSERT_EQ(ServerReported(), r.up);
      const std::string base = CLogicHelper::LocalPageBase();
      Reach({10355});
      if (r.up) Reach({PortOf(base)});
      auto [login, recharge] = LoginAndRecharge(d, main);
      if (r.up) {
        EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_NE(base, "http://127.0.0.1:10355/");
        EXPECT_EQ(WideToUtf8(login).rfind(base + "login.html?lang=zh_CN&os_type=0", 0), 0u) << WideToUtf8(login);
        EXPECT_EQ(WideToUtf8(recharge).rfind(base + "recharge.html?lang=zh_CN&timestamp=", 0), 0u) << WideToUtf8(recharge);
        EXPECT_NE(recharge.find(L"&account_token="), std::wstring::npos);
        EXPECT_EQ(Panes(main).m_pRechargeWnd->GetBrowser()->GetPageText(), "<html>local recharge</html>");
        EXPECT_EQ(Panes(main).m_pLoginWnd->GetBrowser()->GetPageText(), "<html>local login</html>");
        std::vector<std::string> origins = pages::WebOrigins();
        EXPECT_NE(std::find(origins.begin(), origins.end(), base), origins.end());
      } else {
        EXPECT_EQ(base, "");
        EXPECT_EQ(login, login_remote_);
        EXPECT_EQ(recharge, RemoteRecharge());
      }
    });
    um_->ResetForTest();
    EndStartedServer();
  }
  EXPECT_EQ(fixed.connections(), 0) << testing::PrintToString(fixed.lines());
}

TEST_F(LocalPagesTest, AServerThatDoesNotAnswerTheCheckValueGetsNoToken) {
  // A program on the reported address that is not the server this client started: it answers
  // every request, the check path with a value of its own.
  Recorder stranger(0, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(stranger.ok());
  CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:0");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ASSERT_TRUE(ServerReported());
    mftest::WriteBytes(ReportFile(), "127.0.0.1:" + std::to_string(stranger.port()) + "\n");
    Reach({stranger.port()});
    EXPECT_FALSE(pages::IsLocalPageServerUp());
    auto [login, recharge] = LoginAndRecharge(d, main);
    EXPECT_EQ(login, login_remote_);
    EXPECT_EQ(recharge, RemoteRecharge());
    EXPECT_EQ(recharge.find(L"timestamp"), std::wstring::npos);
    std::vector<std::string> origins = pages::WebOrigins();
    EXPECT_EQ(std::find(origins.begin(), origins.end(), "http://127.0.0.1:" + std::to_string(stranger.port()) + "/"),
              origins.end());
  });
  // It was asked for the check value only.
  for (const std::string& line : stranger.lines()) EXPECT_EQ(line, "GET /.haldrum/check HTTP/1.1");
  EXPECT_GE(stranger.connections(), 1);
}

// A page the local page server does not have answers 404, which the browser reports as a
// finished load: it is a failed load all the same. The window is not shown on the error page;
// it reloads the service's own address with a fresh timestamp (after 1, 2 and 4 s, three times
// at most) and shows the page once one loads, or says "页面加载失败,请稍后重试" over the main
// window after the third failure.
TEST_F(LocalPagesTest, AnErrorStatusIsAFailedLoadReloadedFromTheWebHost) {
  const std::string site = win32::MapPath(L"C:\\ProgramData\\Kestrun_Person\\cef_temp");
  fs::remove(site + "/login.html");
  fs::remove(site + "/recharge.html");
  struct Row {
    const char* name;
    bool login;       // the login window, else the recharge window
    bool service_ok;  // the web host has the page, else it answers 404 too
  } rows[] = {{"login, web host serves", true, true}, {"login, web host 404", true, false},
              {"recharge, web host serves", false, true}, {"recharge, web host 404", false, false}};
  CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:0");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.login ? "/web/login.html" : "/web/recharge.html";
    sim_.ClearScripts();
    sim_.ClearRecords();
    if (!r.service_ok)
      for (int i = 0; i < 4; ++i) sim_.Script("GET", path, simsvc::Answer::Status(404));
    fs::remove(ReportFile());
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      ASSERT_TRUE(ServerReported());
      const std::string base = CLogicHelper::LocalPageBase();
      ASSERT_FALSE(base.empty());
      Reach({PortOf(base)});
      CWebWndBase* w = nullptr;
      std::function<int()> reloads;
      if (r.login) {
        main->ShowLoginWnd(false);
        Settle(d);
        CLoginWnd* login = Panes(main).m_pLoginWnd;
        ASSERT_NE(login, nullptr);
        w = login;
        reloads = [login] { return login->ReloadCount(); };
      } else {
        SignIn("tok-LOCAL");
        main->AfterLogin();
        main->ShowRechargeWnd(std::string());
        Settle(d);
        CRechargeWnd* recharge = Panes(main).m_pRechargeWnd;
        ASSERT_NE(recharge, nullptr);
        w = recharge;
        reloads = [recharge] { return recharge->ReloadCount(); };
      }
      // The page server's 404: nothing shown, one reload waiting.
      EXPECT_EQ(WideToUtf8(w->GetCurrentUrl()).rfind(base, 0), 0u) << WideToUtf8(w->GetCurrentUrl());
      EXPECT_TRUE(w->GetBrowser()->IsPageLoaded());
      d.Advance(200);
      EXPECT_FALSE(w->IsWindowVisible());
      EXPECT_EQ(reloads(), 1);
      EXPECT_EQ(sim_.Count(path), 0);
      const int delays[] = {1000, 2000, 4000};
      const int tries = r.service_ok ? 1 : 3;
      for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE(i);
        d.Advance(delays[i] - 1);
        EXPECT_EQ(sim_.Count(path), i);
        d.Advance(1);
        Settle(d);
        ASSERT_EQ(sim_.Count(path), i + 1);
        // The service's own address, with the timestamp of this reload.
        EXPECT_EQ(WideToUtf8(w->GetCurrentUrl()).rfind(WideToUtf8(GetWebBaseUrl()), 0), 0u);
        EXPECT_NE(sim_.Requests(path).back().query.find("timestamp="), std::string::npos);
      }
      d.Advance(200);  // the show step
      EXPECT_EQ(w->IsWindowVisible(), r.service_ok);
      ui::Window* toast = d.FindWindow(L"Toast");
      if (r.service_ok) {
        EXPECT_EQ(toast, nullptr);
        EXPECT_NE(w->GetBrowser()->GetPageText().find(r.login ? "CallCplusLogin" : "CallCplusRecharge"), std::string::npos);
      } else {
        ASSERT_NE(toast, nullptr);
        auto* text = dynamic_cast<ui::RichEdit*>(toast->FindControl(L"content"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->GetText(), L"页面加载失败,请稍后重试");
        fs::path dir = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(dir);
        EXPECT_TRUE(d.Snapshot(toast, (dir / (std::string(r.login ? "login" : "recharge") + "_failed_toast.png")).string()));
        d.Advance(10000);
        EXPECT_EQ(sim_.Count(path), 3) << "no fourth reload";
      }
    });
    um_->ResetForTest();
    EndStartedServer();
  }
}

}  // namespace

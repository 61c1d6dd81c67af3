// The filter's drivers are kernel-driver services of the machine's service control manager:
// registration creates and starts them, nf_init attaches only to one that runs, a stopped or
// deleted service is seen by the filter, and kregtool shows them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "win32/services.h"

namespace {

using namespace nfapi;

class quiet_handler : public NF_EventHandler {
 public:
  void threadStart() override {}
  void threadEnd() override {}
  void tcpConnectRequest(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {}
  void tcpConnected(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {}
  void tcpClosed(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {}
  void tcpReceive(ENDPOINT_ID, const char*, int) override {}
  void tcpSend(ENDPOINT_ID, const char*, int) override {}
  void tcpCanReceive(ENDPOINT_ID) override {}
  void tcpCanSend(ENDPOINT_ID) override {}
  void udpCreated(ENDPOINT_ID, NF_UDP_CONN_INFO*) override {}
  void udpConnectRequest(ENDPOINT_ID, NF_UDP_CONN_REQUEST*) override {}
  void udpClosed(ENDPOINT_ID, NF_UDP_CONN_INFO*) override {}
  void udpReceive(ENDPOINT_ID, const unsigned char*, const char*, int, NF_UDP_OPTIONS*) override {}
  void udpSend(ENDPOINT_ID, const unsigned char*, const char*, int, NF_UDP_OPTIONS*) override {}
  void udpCanReceive(ENDPOINT_ID) override {}
  void udpCanSend(ENDPOINT_ID) override {}
};

class DriverService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nf_driver_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
  }
  void TearDown() override {
    control::reset();
    std::filesystem::remove_all(root_);
  }

  static win32::ServiceRecord record(const std::wstring& name) {
    win32::ServiceRecord r;
    EXPECT_TRUE(win32::ReadServiceRecord(name, r)) << "no service record";
    return r;
  }
  bool attaches(const char* name) {
    if (nf_init(name, &handler_) != NF_STATUS_SUCCESS) return false;
    nf_free();
    return true;
  }
  // Stops a service through the service control manager, as a repair does.
  static void stop(const wchar_t* name) {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(m, name, SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }
  int Tool(const std::vector<std::string>& args, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      std::vector<std::string> all = {KREGTOOL, "--root", root_};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KREGTOOL, argv.data());
      _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
  quiet_handler handler_;
};

TEST_F(DriverService, RegistrationMakesARunningKernelDriverService) {
  EXPECT_FALSE(control::driver_registered("TvnCatcher"));
  EXPECT_FALSE(attaches("TvnCatcher"));  // nothing registered: no driver to attach to
  ASSERT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_SUCCESS);
  win32::ServiceRecord r = record(L"TvnCatcher");
  EXPECT_EQ(r.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_SYSTEM_START));
  EXPECT_EQ(r.image_path, L"system32\\drivers\\TvnCatcher.sys");
  EXPECT_EQ(r.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(r.process_id, 0u);  // a kernel driver has no process
  EXPECT_TRUE(control::driver_registered("TvnCatcher"));
  ASSERT_EQ(nf_init("TvnCatcher", &handler_), NF_STATUS_SUCCESS);
  EXPECT_EQ(nf_getDriverType(), NF_DRIVER_TYPE_WFP);
  nf_free();
  EXPECT_FALSE(attaches("TvnCatcherTdi"));  // the other variant is still unknown

  // From a file: the path becomes the service's image path in Windows spelling.
  ASSERT_EQ(nf_registerDriverEx("TvnCatcherTdi", "Z:/opt/Kestrun/Drivers/x64/special/TvnCatcher.sys"),
            NF_STATUS_SUCCESS);
  r = record(L"TvnCatcherTdi");
  EXPECT_EQ(r.image_path, L"Z:\\opt\\Kestrun\\Drivers\\x64\\special\\TvnCatcher.sys");
  EXPECT_EQ(r.state, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_EQ(nf_init("TvnCatcherTdi", &handler_), NF_STATUS_SUCCESS);
  EXPECT_EQ(nf_getDriverType(), NF_DRIVER_TYPE_TDI);
  nf_free();

  std::string out;
  ASSERT_EQ(Tool({"service", "list"}, &out), 0);
  EXPECT_NE(out.find("TvnCatcher type=KERNEL_DRIVER start=SYSTEM state=RUNNING image=system32\\drivers\\TvnCatcher.sys"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("TvnCatcherTdi type=KERNEL_DRIVER start=SYSTEM state=RUNNING"), std::string::npos) << out;
  EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
}

TEST_F(DriverService, AStoppedDriverIsNotAttachedUntilRegisteredAgain) {
  ASSERT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_SUCCESS);
  stop(L"TvnCatcher");
  EXPECT_EQ(record(L"TvnCatcher").state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(control::driver_registered("TvnCatcher"));
  EXPECT_FALSE(attaches("TvnCatcher"));
  // Registering again starts the existing service.
  ASSERT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_SUCCESS);
  EXPECT_EQ(record(L"TvnCatcher").state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(attaches("TvnCatcher"));
  // The control API's switch acts on the same record.
  control::set_driver_running("TvnCatcher", false);
  EXPECT_EQ(record(L"TvnCatcher").state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(attaches("TvnCatcher"));
  control::set_driver_running("TvnCatcher", true);
  EXPECT_TRUE(attaches("TvnCatcher"));
}

TEST_F(DriverService, AnExistingServiceIsTurnedIntoTheDriverAndAFailingStartFails) {
  struct row {
    const char* name;
    DWORD type, start_type, start_error;
    bool registered;
  } rows[] = {
      {"a stopped own-process service of the name", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 0, true},
      {"a disabled driver (enabled again)", SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, 0, true},
      {"a driver whose file cannot load", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, ERROR_FILE_NOT_FOUND, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    win32::ServiceRecord old;
    old.name = L"TvnCatcher";
    old.type = w.type;
    old.start_type = w.start_type;
    old.image_path = L"C:\\old\\catcher.sys";
    old.start_error = w.start_error;
    ASSERT_TRUE(win32::WriteServiceRecord(old));
    EXPECT_EQ(nf_registerDriver("TvnCatcher") == NF_STATUS_SUCCESS, w.registered);
    win32::ServiceRecord r = record(L"TvnCatcher");
    EXPECT_EQ(r.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_SYSTEM_START));
    EXPECT_EQ(r.image_path, L"system32\\drivers\\TvnCatcher.sys");
    EXPECT_EQ(r.state, static_cast<DWORD>(w.registered ? SERVICE_RUNNING : SERVICE_STOPPED));
    EXPECT_EQ(attaches("TvnCatcher"), w.registered);
    win32::DeleteServiceRecord(L"TvnCatcher");
  }
  EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
}

TEST_F(DriverService, UnregisteringStopsAndDeletesTheService) {
  ASSERT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_SUCCESS);
  ASSERT_EQ(nf_unRegisterDriver("TvnCatcher"), NF_STATUS_SUCCESS);
  win32::ServiceRecord r;
  EXPECT_FALSE(win32::ReadServiceRecord(L"TvnCatcher", r));
  EXPECT_FALSE(control::driver_registered("TvnCatcher"));
  EXPECT_FALSE(attaches("TvnCatcher"));
  EXPECT_EQ(nf_unRegisterDriver("TvnCatcher"), NF_STATUS_FAIL);  // none left
  // Injected failures and empty names register nothing.
  control::fail_next("nf_registerDriver");
  EXPECT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_FAIL);
  EXPECT_FALSE(control::driver_registered("TvnCatcher"));
  EXPECT_EQ(nf_registerDriver(""), NF_STATUS_FAIL);
  EXPECT_EQ(nf_registerDriverEx("TvnCatcher", ""), NF_STATUS_FAIL);
  EXPECT_FALSE(control::driver_registered("TvnCatcher"));
  // reset removes what this process registered.
  ASSERT_EQ(nf_registerDriver("TvnCatcherTdi"), NF_STATUS_SUCCESS);
  control::reset();
  EXPECT_FALSE(control::driver_registered("TvnCatcherTdi"));
}

}  // namespace

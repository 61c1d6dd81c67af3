// The version records of the built programs, read as Windows reads a version resource: every
// deliverable (Kestrun.exe, Pelliton.dll, Orrikel.exe) answers GetFileVersionInfoW with the
// project's version, the engine stand-in with the engine's own. And Kestrun.exe as a program
// uses its version: when the user asks to log in, the login address carries it (and the machine's
// MachineGuid, the same at every start), and below the service's minimum version the user is told
// so (the version window) instead.
#include <gtest/gtest.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>
#include <win32/version.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "../../support/kestrun_process.h"
#include "../../support/scoped_machine_root.h"
#include "service_sim.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kStartMs = 60000;  // upper bounds only: a slow sanitizer build on a busy machine

// "%d.%d.%d.%d" of the file's fixed version record, "" without one.
std::string FileVersion(const std::wstring& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return "";
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return "";
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info) return "";
  if (info->dwSignature != 0xFEEF04BDu || length != sizeof(VS_FIXEDFILEINFO)) return "bad record";
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

TEST(VersionStampTest, DeliverablesCarryTheProjectVersionAndTheEngineStandInItsOwn) {
  Machine m;
  kestest::ScopedMachineRoot as_root(kestest::ScopedMachineRoot::Existing{m.root().string()});
  fs::path bin = KESTRUN_TEST_BIN_DIR;
  struct Row {
    const char* file;
    std::string version;
  } rows[] = {{"Kestrun.exe", KESTRUN_PRODUCT_VERSION},
              {"Pelliton.dll", KESTRUN_PRODUCT_VERSION},
              {"Orrikel.exe", KESTRUN_PRODUCT_VERSION},
              {"Dravik.dll", KESTRUN_ENGINE_STANDIN_VERSION}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    kestest::Place(bin / r.file, m.program() / r.file);
    EXPECT_EQ(FileVersion(L"C:\\Kestrun\\" + win32::Utf8ToWide(r.file)), r.version);
  }
  EXPECT_NE(std::string(KESTRUN_ENGINE_STANDIN_VERSION), std::string(KESTRUN_PRODUCT_VERSION));
}

class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(""));
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    env_["KESTRUN_CA_FILE"] = sim_.CaFile();
    env_["KESTRUN_CONNECT_TO"] = list;
    env_["KESTRUN_TIME_SCALE"] = "100";
    m_.InstallClient();  // no stored account: the start asks for the login
  }
  void TearDown() override { sim_.Stop(); }
  // Starts Kestrun.exe and, once its main window shows, asks to log in ("点击登录"), which checks
  // the client's version first.
  void StartAndAskToLogIn(Process& p, Driver& d) {
    p.Start(m_, {"-noupdate"}, env_, "Kestrun.exe");
    ASSERT_TRUE(p.started());
    d = Driver(p.driver_path());
    ASSERT_TRUE(d.Connect(kStartMs, &p));
    ASSERT_TRUE(d.Wait("uimainframehost", "visible", kStartMs));
    ASSERT_TRUE(d.Click("uimainframehost", "login_btn"));
  }
  // Waits (bounded, real time) until the main log holds `text`.
  bool WaitLog(const std::string& text) {
    for (int t = 0; t < kStartMs; t += 50) {
      if (m_.Log("log/umain.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  simsvc::ServiceSim sim_;
  Machine m_;
  std::map<std::string, std::string> env_;
};

TEST_F(VersionCheckTest, TheLoginAddressCarriesTheOwnVersion) {
  Process p;
  Driver d("");
  StartAndAskToLogIn(p, d);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitLog(std::string("&client_version=") + KESTRUN_PRODUCT_VERSION + "&"));
  EXPECT_TRUE(d.WindowInfo("uiGamePath").empty()) << "a current client was told it is too old";
}

TEST_F(VersionCheckTest, AClientBelowTheServicesMinimumIsTold) {
  sim_.Edit([](simsvc::State& s) { s.buildNum.min_upgrade_app_version = "9.0.0.0"; });
  Process p;
  Driver d("");
  StartAndAskToLogIn(p, d);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d.Wait("uiGamePath", "visible", kStartMs)) << "the version window did not show";
  auto text = d.ControlInfo("uiGamePath", "richediturl");
  ASSERT_GT(text.size(), 2u);
  EXPECT_NE(text[2].find("http"), std::string::npos);
  // Too old: no login page is offered.
  EXPECT_EQ(m_.Log("log/umain.log").find("CLoginWnd::LoadURL:"), std::string::npos);
}

// The login address names the machine by its MachineGuid: a fresh machine has one of its own,
// so two starts on the same machine send the same hardware_id, the one its registry holds.
TEST_F(VersionCheckTest, TheLoginAddressCarriesTheMachinesOwnIdAtEveryStart) {
  // The hardware_id of the first login address that process `pid` logged ("" when none yet).
  auto hardware_id = [this](pid_t pid) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "] [%06d:", static_cast<int>(pid));
    std::istringstream log(m_.Log("log/umain.log"));
    const std::string key = "&hardware_id=";
    for (std::string line; std::getline(log, line);) {
      size_t at = line.find(key);
      if (line.find(tag) == std::string::npos || at == std::string::npos) continue;
      at += key.size();
      return line.substr(at, line.find('&', at) - at);
    }
    return std::string();
  };
  std::vector<std::string> ids;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Process p;
    Driver d("");
    StartAndAskToLogIn(p, d);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kestest::Eventually("the login address in the log", [&] { return !hardware_id(p.pid()).empty(); }));
    ids.push_back(hardware_id(p.pid()));
    p.Kill(SIGKILL);
    ASSERT_EQ(p.Wait(kStartMs), 128 + SIGKILL);
  }
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << ids[0];
  EXPECT_EQ(ids[1], ids[0]);
  kestest::ScopedMachineRoot as_root(kestest::ScopedMachineRoot::Existing{m_.root().string()});
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                          &key),
            ERROR_SUCCESS);
  wchar_t text[64] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  EXPECT_EQ(RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(win32::WideToUtf8(text), ids[0]);
}

}  // namespace

// The transfer layer's bounds against the stand-in service: a server that drips 2 bytes a second
// is cut off by each wrapper's limit and takes the failure road, a 300 MiB answer fails at the
// reply cap with the heap never holding much more than the cap, a document fetched to a file
// stops at its own cap, and a transfer started inside the running UI loop stops the test build.
#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "../base/machine_root.h"
#include "base/logger.h"
#include "nbase/message_loop.h"
#include "service_fixture.h"
#include "support/httptransfer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (their runtime's own calls; GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes(void);
}
#define KESTRUN_ALLOCATOR_HOOKS 1
#endif

namespace {

using simsvc::Answer;

constexpr int64_t kMiB = int64_t(1) << 20;

// The highest count of live heap bytes while it watches, above the count when it started, from
// the allocator's own statistics: under the sanitizers a hook sees every allocation; elsewhere
// glibc's statistics are sampled every millisecond.
class HeapPeak {
 public:
  HeapPeak() {
#ifdef KESTRUN_ALLOCATOR_HOOKS
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    EXPECT_TRUE(installed);
    base_ = __sanitizer_get_current_allocated_bytes();
    Peak() = base_;
    Watching() = true;
#else
    base_ = mallinfo2().uordblks;
    peak_ = base_;
    sampler_ = std::thread([this] {
      while (!stop_) {
        size_t now = mallinfo2().uordblks;
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
#endif
  }
  // Bytes above the start at the highest point.
  int64_t Stop() {
#ifdef KESTRUN_ALLOCATOR_HOOKS
    Watching() = false;
    return static_cast<int64_t>(Peak().load()) - static_cast<int64_t>(base_);
#else
    stop_ = true;
    sampler_.join();
    return static_cast<int64_t>(peak_.load()) - static_cast<int64_t>(base_);
#endif
  }

 private:
#ifdef KESTRUN_ALLOCATOR_HOOKS
  static std::atomic<bool>& Watching() {
    static std::atomic<bool> watching{false};
    return watching;
  }
  static std::atomic<size_t>& Peak() {
    static std::atomic<size_t> peak{0};
    return peak;
  }
  static void OnMalloc(const volatile void*, size_t) {
    if (!Watching().load(std::memory_order_relaxed)) return;
    size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = Peak().load(std::memory_order_relaxed);
    while (now > seen && !Peak().compare_exchange_weak(seen, now)) {
    }
  }
  static void OnFree(const volatile void*) {}
  size_t base_ = 0;
#else
  size_t base_ = 0;
  std::atomic<size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
#endif
};

class TransferBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram();
    std::filesystem::create_directories(Linux(std::wstring(testroot::kExeFolder) + L"log"));
    InitLogConfig();
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
    // 50 ms per service second: the 30 s limits are 1.5 s here.
    TransferSettings settings = GetTransferSettings();
    settings.msPerSecond = 50;
    SetTransferSettings(settings);
  }
  void TearDown() override {
    sim_.Stop();
  }
  static std::string Linux(const std::wstring& windows) { return win32::MapPath(windows); }
  static std::wstring Dest(const std::wstring& name) { return std::wstring(testroot::kExeFolder) + name; }
  static std::string Api(const std::string& path) { return simsvc::ServiceSim::Base("api.kestrun.com") + path; }
  std::string LogicLog() { return testroot::ReadBytes(Linux(std::wstring(testroot::kExeFolder) + L"log\\Logic.log")); }

  // Runs a transfer on a thread of its own and waits for it (60 s of real time at most; then the
  // service stops, which ends any transfer, and the row fails).
  template <typename T>
  T Within60s(const char* name, std::function<T()> transfer) {
    auto result = std::async(std::launch::async, std::move(transfer));
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no limit ended the transfer";
      sim_.Stop();
    }
    return result.get();
  }

  kestest::ScopedMachineRoot machine_{"bounds", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase()};
  std::string root_ = machine_.path();
  simsvc::ServiceSim sim_;
};

// Each wrapper against a server that sends 2 bytes a second of a long answer: the overall limit
// (HttpGet its caller's, the POSTs and forms the request limit) ends the request as a time-out;
// the file download ends when fewer than 1 KiB came within the stall period, and leaves nothing.
TEST_F(TransferBoundsTest, ADrippingServerIsCutOffByTheLimitAndTakesTheFailureRoad) {
  const std::string slow(1 << 20, 'x');
  sim_.Route("GET", "/drip", [&](const simsvc::Request&) { return Answer::Drip(slow, 2); });
  sim_.Route("POST", "/drip", [&](const simsvc::Request&) { return Answer::Drip(slow, 2); });
  const std::wstring upload = Dest(L"shot.png");
  testroot::WriteBytes(Linux(upload), "picture");
  struct Row {
    const char* name;
    std::function<int(std::string*)> call;
  };
  const Row rows[] = {
      {"HttpGet", [&](std::string* r) { return HttpGet(Api("drip"), r, 30); }},
      {"HttpPostJson", [&](std::string* r) { return HttpPostJson(Api("drip"), r, "{}", 0); }},
      {"HttpPostJsonWithHeader",
       [&](std::string* r) { return HttpPostJsonWithHeader(Api("drip"), r, "{}", "User-Agent: RequestTime/1", 0); }},
      {"HttpPostForm", [&](std::string* r) { return HttpPostForm(Api("drip"), {{"a", "1"}}, r); }},
      {"HttpUploadFile", [&](std::string* r) { return HttpUploadFile(Api("drip"), {{"a", "1"}}, upload, r); }},
  };
  for (const Row& row : rows) {
    std::string reply;
    int code = Within60s<int>(row.name, [&] { return row.call(&reply); });
    EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT) << row.name;
    EXPECT_LT(reply.size(), 1024u) << row.name;
  }
  const std::wstring dest = Dest(L"doc.xml");
  testroot::WriteBytes(Linux(dest), "old");
  bool whole = Within60s<bool>("DownLoadFile", [&] { return DownLoadFile(Api("drip"), dest, 64 * kMiB); });
  EXPECT_FALSE(whole);
  EXPECT_EQ(testroot::ReadBytes(Linux(dest)), "old");
  EXPECT_FALSE(std::filesystem::exists(Linux(dest) + ".download"));
  EXPECT_NE(LogicLog().find("DownLoadFile: /drip stalled: fewer than 1024 bytes in 30 s"), std::string::npos)
      << LogicLog();
}

// The download limit counts progress, not the whole time: a file that keeps coming at 4 KiB a
// second (one byte at a time) is fetched whole although it takes longer than one stall period.
// The period is 3 s here: a busy machine may run the sender's thread seldom, and 1024 bytes
// must still come within each period.
TEST_F(TransferBoundsTest, ASlowFileThatKeepsComingIsFetchedWhole) {
  const TransferSettings before = GetTransferSettings();
  TransferSettings settings = before;
  settings.downloadStallSeconds = 60;
  SetTransferSettings(settings);
  const std::string body(16 * 1024, 'y');
  sim_.Route("GET", "/slowfile", [&](const simsvc::Request&) { return Answer::Drip(body, 4096); });
  const std::wstring dest = Dest(L"slow.bin");
  bool whole = Within60s<bool>("DownLoadFile", [&] { return DownLoadFile(Api("slowfile"), dest, 64 * kMiB); });
  SetTransferSettings(before);
  EXPECT_TRUE(whole);
  EXPECT_EQ(testroot::ReadBytes(Linux(dest)), body);
}

// A 300 MiB answer: the memory wrappers stop at the 8 MiB reply cap with CURLE_WRITE_ERROR, an
// empty reply and a log line naming the route (never its query), and the heap never holds more
// than the cap and 16 MiB above what it held before; a document fetched to a file stops at its
// own cap and leaves no file. The limits run on real seconds here: only the cap may end these
// transfers, and 8 MiB over TLS can take longer than a scaled limit on a busy machine.
TEST_F(TransferBoundsTest, AHugeAnswerFailsAtTheCapWithBoundedMemory) {
  const TransferSettings before = GetTransferSettings();
  TransferSettings settings = before;
  settings.msPerSecond = 1000;
  SetTransferSettings(settings);
  const int64_t huge = 300 * kMiB;
  sim_.Route("GET", "/huge", [&](const simsvc::Request&) { return Answer::Generated(huge); });
  sim_.Route("POST", "/huge", [&](const simsvc::Request&) { return Answer::Generated(huge); });
  const int64_t cap = static_cast<int64_t>(GetTransferSettings().replyMaxBytes);
  ASSERT_EQ(cap, 8 * kMiB);
  struct Row {
    const char* name;
    std::function<int(std::string*)> call;
  };
  const Row rows[] = {
      {"HttpGet", [&](std::string* r) { return HttpGet(Api("huge?account_token=secret"), r, 60); }},
      {"HttpPostJson", [&](std::string* r) { return HttpPostJson(Api("huge?account_token=secret"), r, "{}", 0); }},
      {"HttpPostForm", [&](std::string* r) { return HttpPostForm(Api("huge?account_token=secret"), {{"a", "1"}}, r); }},
  };
  for (const Row& row : rows) {
    std::string reply;
    HeapPeak peak;
    int code = Within60s<int>(row.name, [&] { return row.call(&reply); });
    int64_t grew = peak.Stop();
    EXPECT_EQ(code, CURLE_WRITE_ERROR) << row.name;
    EXPECT_TRUE(reply.empty()) << row.name;
    EXPECT_LT(grew, cap + 16 * kMiB) << row.name << ": the heap grew by " << grew << " bytes";
    std::string line = std::string(row.name) + ": the answer of /huge is over 8388608 bytes; refused";
    EXPECT_NE(LogicLog().find(line), std::string::npos) << row.name;
  }
  EXPECT_EQ(LogicLog().find("secret"), std::string::npos);

  const std::wstring dest = Dest(L"update.xml");
  HeapPeak peak;
  bool whole = Within60s<bool>("DownLoadFile", [&] { return DownLoadFile(Api("huge"), dest, 4 * kMiB); });
  int64_t grew = peak.Stop();
  EXPECT_FALSE(whole);
  EXPECT_FALSE(std::filesystem::exists(Linux(dest)));
  EXPECT_FALSE(std::filesystem::exists(Linux(dest) + ".download"));
  EXPECT_LT(grew, 16 * kMiB) << "the heap grew by " << grew << " bytes";
  EXPECT_NE(LogicLog().find("DownLoadFile: /huge is over 4194304 bytes; refused"), std::string::npos) << LogicLog();
  SetTransferSettings(before);
}

// Before the UI loop runs (the start-up's loads) and on other loops a transfer is allowed.
TEST_F(TransferBoundsTest, TransfersOutsideTheRunningUiLoopAreAllowed) {
  sim_.Route("GET", "/small", [](const simsvc::Request&) { return Answer::Json("{\"ok\":1}"); });
  nbase::MessageLoop ui(nbase::MessageLoop::kUIMessageLoop);
  std::string reply;
  EXPECT_EQ(HttpGet(Api("small"), &reply, 30), CURLE_OK);  // the loop is built, not running
  EXPECT_EQ(reply, "{\"ok\":1}");
  int inWorker = -1;
  std::thread worker([&] {
    nbase::MessageLoop loop(nbase::MessageLoop::kDefaultMessageLoop);
    loop.PostTask([&] {
      std::string r;
      inWorker = HttpGet(Api("small"), &r, 30);
    });
    loop.RunUntilIdle();
  });
  worker.join();
  EXPECT_EQ(inWorker, CURLE_OK);
}

#ifndef NDEBUG
// The test build stops at a transfer made inside a turn of the running UI loop, naming the
// wrapper and the route.
TEST(TransferOnUiLoopDeathTest, ATransferInsideTheRunningUiLoopStopsTheTestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
        loop.PostTask([] {
          std::string reply;
          HttpGet("https://api.kestrun.com/tools/system_time?account_token=x", &reply, 1);
        });
        loop.RunUntilIdle();
      },
      "HttpGet of /tools/system_time on the UI thread while its loop runs");
  EXPECT_DEATH(
      {
        nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
        loop.PostTask([] { DownLoadFile("https://update.kestrun.com/pc/doc.xml", L"C:\\doc.xml", 1024); });
        loop.RunUntilIdle();
      },
      "DownLoadFile of /pc/doc.xml on the UI thread while its loop runs");
}
#endif

}  // namespace

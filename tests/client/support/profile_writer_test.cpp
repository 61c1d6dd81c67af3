// The store's writer (CProfileWriter): writes that return at once and land in the order made,
// reads that see a write before it lands, a busy store tried again later with its log lines and
// nothing lost, a write that can never be made dropped with its log line, the writes of one file
// holding back no other file, and a bounded wait for everything to land. The failing store is a
// write call that fails as a busy store fails (the platform's profile call behind it otherwise);
// a real store held by another process is in config_test.cpp and the windows' table test.
#include "support/profile_writer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "../../support/wait_until.h"
#include "../base/machine_root.h"
#include "base/logger.h"

namespace {

using testroot::MachineRootTest;

// The platform's profile call, failing as a busy store does (ERROR_SHARING_VIOLATION) for the
// files in `busy`, and recording the keys it put in place, in order.
class Store {
 public:
  CProfileWriter::WriteCall Call() {
    return [this](const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file) -> BOOL {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++tries_[file];
        if (busy_.count(file)) {
          SetLastError(ERROR_SHARING_VIOLATION);
          return FALSE;
        }
      }
      BOOL ok = WritePrivateProfileStringW(section, key, value, file);
      if (ok) {
        std::lock_guard<std::mutex> lock(mu_);
        landed_.push_back(std::wstring(key) + L"=" + value);
      }
      return ok;
    };
  }
  void SetBusy(const std::wstring& file, bool busy) {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy) busy_.insert(file);
    else busy_.erase(file);
  }
  int Tries(const std::wstring& file) {
    std::lock_guard<std::mutex> lock(mu_);
    return tries_[file];
  }
  std::vector<std::wstring> Landed() {
    std::lock_guard<std::mutex> lock(mu_);
    return landed_;
  }

 private:
  std::mutex mu_;
  std::set<std::wstring> busy_;
  std::map<std::wstring, int> tries_;
  std::vector<std::wstring> landed_;
};

class ProfileWriterTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(ExeFolder() + "/log");
    std::filesystem::create_directories(ExeFolder() + "/a");
    std::filesystem::create_directories(ExeFolder() + "/b");
    InitLogConfig();
  }
  static std::wstring File(const char* name) { return std::wstring(testroot::kExeFolder) + win32::Utf8ToWide(name); }
  static std::wstring OnDisk(const std::wstring& file, const wchar_t* key) {
    wchar_t buffer[256] = {0};
    GetPrivateProfileStringW(L"s", key, L"<missing>", buffer, 256, file.c_str());
    return buffer;
  }
  std::string UmainLog() { return testroot::ReadBytes(ExeFolder() + "/log/umain.log"); }

  Store store_;
  const std::wstring a_ = File("a\\one.ini"), b_ = File("b\\two.ini");
};

TEST_F(ProfileWriterTest, ABusyStoreIsTriedAgainLaterWithALogLineAndNothingIsLost) {
  CProfileWriter w(store_.Call());
  w.retry_first_ms = 20;
  store_.SetBusy(a_, true);
  w.Write(a_, L"s", L"k", L"1");
  w.Write(a_, L"s", L"k", L"2");
  w.Write(a_, L"s", L"other", L"x");
  // Read before it lands: the last value written.
  std::wstring value;
  EXPECT_TRUE(w.Pending(a_, L"s", L"k", &value));
  EXPECT_EQ(value, L"2");
  ASSERT_TRUE(kestest::Eventually("two tries of the busy file", [&] { return store_.Tries(a_) >= 2; }));
  EXPECT_EQ(OnDisk(a_, L"k"), L"<missing>");
  EXPECT_EQ(w.PendingCount(), 3u);
  store_.SetBusy(a_, false);
  ASSERT_TRUE(w.WaitForWrites(60000));
  EXPECT_EQ(OnDisk(a_, L"k"), L"2");
  EXPECT_EQ(OnDisk(a_, L"other"), L"x");
  EXPECT_EQ(store_.Landed(), (std::vector<std::wstring>{L"k=1", L"k=2", L"other=x"}));  // in the order made
  EXPECT_FALSE(w.Pending(a_, L"s", L"k", &value));
  const std::string log = UmainLog();
  EXPECT_NE(log.find("[s] k not written (error 32), trying again in 20 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("[s] k not written (error 32), trying again in 40 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("[s] k written at try "), std::string::npos) << log;
}

TEST_F(ProfileWriterTest, AFileThatIsBusyHoldsBackOnlyItsOwnLaterWrites) {
  CProfileWriter w(store_.Call());
  w.retry_first_ms = 20;
  store_.SetBusy(a_, true);
  w.Write(a_, L"s", L"first", L"1");
  w.Write(b_, L"s", L"k", L"b");
  w.Write(a_, L"s", L"second", L"2");
  ASSERT_TRUE(kestest::Eventually("the other file's write", [&] { return OnDisk(b_, L"k") == L"b"; }));
  ASSERT_TRUE(kestest::Eventually("another try of the busy file", [&] { return store_.Tries(a_) >= 2; }));
  // The later write of the busy file did not overtake its first one: only the other file landed.
  EXPECT_EQ(store_.Landed(), (std::vector<std::wstring>{L"k=b"}));
  EXPECT_EQ(OnDisk(a_, L"second"), L"<missing>");
  store_.SetBusy(a_, false);
  ASSERT_TRUE(w.WaitForWrites(60000));
  EXPECT_EQ(store_.Landed(), (std::vector<std::wstring>{L"k=b", L"first=1", L"second=2"}));
}

TEST_F(ProfileWriterTest, AWriteThatCanNeverBeMadeIsDroppedWithALogLine) {
  CProfileWriter w(store_.Call());
  const std::wstring nowhere = File("missing\\three.ini");  // its folder does not exist
  w.Write(nowhere, L"s", L"k", L"1");
  w.Write(a_, L"s", L"k", L"2");
  ASSERT_TRUE(w.WaitForWrites(60000));
  std::wstring value;
  EXPECT_FALSE(w.Pending(nowhere, L"s", L"k", &value));
  EXPECT_EQ(store_.Tries(nowhere), 1);
  EXPECT_EQ(OnDisk(a_, L"k"), L"2");
  const std::string log = UmainLog();
  EXPECT_NE(log.find("missing\\three.ini [s] k cannot be written (error 3), dropped"), std::string::npos) << log;
}

TEST_F(ProfileWriterTest, WaitingForTheWritesIsBoundedAndSkipsThePauses) {
  CProfileWriter w(store_.Call());
  w.retry_first_ms = w.retry_max_ms = 600000;  // a pause no waiter sits through
  store_.SetBusy(a_, true);
  w.Write(a_, L"s", L"k", L"1");
  ASSERT_TRUE(kestest::Eventually("the first try", [&] { return store_.Tries(a_) >= 1; }));
  EXPECT_FALSE(w.WaitForWrites(200));  // the store stays busy: the wait ends at its bound
  EXPECT_GE(store_.Tries(a_), 2);      // tried again while waited for, not after the pause
  EXPECT_EQ(w.LogPending(), 1u);
  EXPECT_NE(UmainLog().find("[s] k still not written after "), std::string::npos);
  store_.SetBusy(a_, false);
  EXPECT_TRUE(w.WaitForWrites(60000));
  EXPECT_EQ(OnDisk(a_, L"k"), L"1");
}

// A read finds the write of its key whatever the spelling, as the profile calls find it.
TEST_F(ProfileWriterTest, PendingWritesAreFoundAsTheProfileCallsFindKeys) {
  CProfileWriter w(store_.Call());
  store_.SetBusy(a_, true);
  w.Write(a_, L"Setting_Info", L"close_min", L"0");
  struct Row {
    std::wstring file, section, key;
    bool found;
  } rows[] = {
      {a_, L"Setting_Info", L"close_min", true},
      {File("A\\ONE.INI"), L"setting_info", L"CLOSE_MIN", true},
      {File("a/one.ini"), L" Setting_Info ", L"close_min\t", true},
      {a_, L"Setting_Info", L"close_quit", false},
      {a_, L"Other", L"close_min", false},
      {b_, L"Setting_Info", L"close_min", false},
  };
  for (const Row& r : rows) {
    std::wstring value;
    EXPECT_EQ(w.Pending(r.file, r.section, r.key, &value), r.found) << r.file << " [" << r.section << "] " << r.key;
    if (r.found) {
      EXPECT_EQ(value, L"0");
    }
  }
  EXPECT_TRUE(w.HasPending(File("A\\one.INI")));
  store_.SetBusy(a_, false);
  EXPECT_TRUE(w.WaitForWrites(60000));
}

// Before it lands, a value reads as the file will give it back once it has landed.
TEST_F(ProfileWriterTest, APendingValueReadsAsTheFileWillGiveItBack) {
  CProfileWriter w(store_.Call());
  const wchar_t* values[] = {L" E:\\My Games ", L"\"quoted\"", L"'a'", L"\"half", L"a=b", L"two\nlines", L"\t", L""};
  for (const wchar_t* value : values) {
    store_.SetBusy(a_, true);
    w.Write(a_, L"s", L"text", value);
    std::wstring pending;
    ASSERT_TRUE(w.Pending(a_, L"s", L"text", &pending));
    store_.SetBusy(a_, false);
    ASSERT_TRUE(w.WaitForWrites(60000));
    EXPECT_EQ(pending, OnDisk(a_, L"text")) << "written: [" << value << "]";
  }
}

}  // namespace

// The data-file writer: a whole replacement or none, temporary files named for their writer,
// and the temporary files of killed writers removed by the next write of the same file.
#include "base/datafile_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "../../support/child_process.h"
#include "machine_root.h"

namespace {

namespace fs = std::filesystem;
using testroot::ReadBytes;
using testroot::WriteBytes;

class DataFileWriterTest : public testroot::MachineRootTest {
 protected:
  const wchar_t* file_ = L"C:\\Data\\datacenter\\user.info";
  std::string Folder() { return Linux(L"C:\\Data\\datacenter"); }
  std::string Target() { return Linux(file_); }
  // The temporary files of the writer in the folder.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Folder())) {
      std::string name = e.path().filename().string();
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".kstmp") == 0) out.push_back(name);
    }
    return out;
  }
  // A pid that no process has: one of a child that ended and was reaped.
  static pid_t EndedPid() {
    kestest::Child child({"/bin/true"});
    EXPECT_EQ(child.Wait(60000), 0);
    return child.pid();
  }
};

TEST_F(DataFileWriterTest, ReplacesWholeAndNamesItsTemporaryFilesForTheWriter) {
  fs::create_directories(Folder());
  ASSERT_TRUE(WriteFileReplacing(file_, "first\n"));
  EXPECT_EQ(ReadBytes(Target()), "first\n");
  ASSERT_TRUE(WriteFileReplacing(file_, "a\nb\n", true));  // text mode: CR LF on disk
  EXPECT_EQ(ReadBytes(Target()), "a\r\nb\r\n");
  EXPECT_TRUE(TempFiles().empty());

  // Temporary files of the same file: those of ended writers go at the next write; those of a
  // live writer, of this process, of another file or with another shape stay.
  kestest::Child live({"/bin/sleep", "60"});
  ASSERT_TRUE(live.started());
  const std::string dead = "user.info." + std::to_string(EndedPid()) + "-3.kstmp";
  const std::string dead_other_case = "USER.INFO." + std::to_string(EndedPid()) + "-0.kstmp";
  const std::string kept[] = {"user.info." + std::to_string(live.pid()) + "-1.kstmp",
                              "user.info." + std::to_string(getpid()) + "-900.kstmp",
                              "other.info." + std::to_string(EndedPid()) + "-1.kstmp",
                              "user.info.x-1.kstmp", "user.info.12.kstmp", "user.info." + std::to_string(EndedPid()) + "-1.tmp"};
  for (const std::string& name : {dead, dead_other_case}) WriteBytes(Folder() + "/" + name, "half");
  for (const std::string& name : kept) WriteBytes(Folder() + "/" + name, "half");
  EXPECT_EQ(RemoveDeadWritersTempFiles(file_), 2);
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Folder() + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(Folder() + "/" + dead));
  WriteBytes(Folder() + "/" + dead, "half");
  ASSERT_TRUE(WriteFileReplacing(file_, "second"));
  EXPECT_FALSE(fs::exists(Folder() + "/" + dead));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Folder() + "/" + name)) << name;
}

TEST_F(DataFileWriterTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  fs::create_directories(Folder());
  ASSERT_TRUE(WriteFileReplacing(file_, "good"));
  ASSERT_TRUE(SetFileAttributesW(file_, FILE_ATTRIBUTE_READONLY));  // the rename over it fails
  EXPECT_FALSE(WriteFileReplacing(file_, "new"));
  EXPECT_EQ(ReadBytes(Target()), "good");
  EXPECT_TRUE(TempFiles().empty());
  ASSERT_TRUE(SetFileAttributesW(file_, FILE_ATTRIBUTE_NORMAL));
  // No folder: nothing made.
  EXPECT_FALSE(WriteFileReplacing(L"C:\\Data\\missing\\x.json", "x"));
  EXPECT_FALSE(fs::exists(Linux(L"C:\\Data\\missing")));
}

TEST_F(DataFileWriterTest, AHiddenFileStaysHiddenWhenReplaced) {
  fs::create_directories(Folder());
  ASSERT_TRUE(WriteFileReplacing(file_, "one"));
  ASSERT_TRUE(SetFileAttributesW(file_, FILE_ATTRIBUTE_HIDDEN));
  const DWORD before = GetFileAttributesW(file_);
  if (!(before & FILE_ATTRIBUTE_HIDDEN)) GTEST_SKIP() << "no extended attributes on this file system";
  ASSERT_TRUE(WriteFileReplacing(file_, "two"));
  EXPECT_EQ(ReadBytes(Target()), "two");
  EXPECT_TRUE(GetFileAttributesW(file_) & FILE_ATTRIBUTE_HIDDEN);
}

// Writers killed (SIGKILL) at random points mid-write: the file is always one whole version,
// and after the next write no temporary file is left.
TEST_F(DataFileWriterTest, KilledWritersLeaveNoTemporaryFileAfterTheNextWrite) {
  fs::create_directories(Folder());
  const int kills = kestest::KillLoops(40, 200);
  const size_t size = 256 << 10;  // long enough that a kill often lands inside a write
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int left_behind = 0;  // temporary files found right after a kill (the next writer's to remove)
  for (int i = 0; i < kills; ++i) {
    kestest::Child writer({DATAFILE_CHILD, root_, win32::WideToUtf8(file_), std::to_string(size)});
    ASSERT_TRUE(writer.started());
    std::string line;
    ASSERT_TRUE(writer.ReadLine(&line, 60000)) << "kill " << i << ": the writer did not start";
    ASSERT_EQ(line, "ready");
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_TRUE(writer.Kill(SIGKILL));
    ASSERT_EQ(writer.Wait(60000), 128 + SIGKILL);
    // Whatever the moment, the file is a whole version.
    const std::string bytes = ReadBytes(Target());
    ASSERT_EQ(bytes.size(), size) << "kill " << i;
    ASSERT_EQ(bytes.find_first_not_of(bytes[0]), std::string::npos) << "kill " << i;
    left_behind += static_cast<int>(TempFiles().size());
  }
  std::printf("data-file writer: %d kills; %d times a killed writer's temporary file was found by the next one\n",
              kills, left_behind);
  ASSERT_TRUE(WriteFileReplacing(file_, "after"));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(ReadBytes(Target()), "after");
}

}  // namespace

#include "datacenter/zipwriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>
#include <win32/clock.h>
#include <win32/paths.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "datacenter/zipreader.h"
#include "../../support/machine_zone.h"
#include "../../support/scoped_machine_root.h"

namespace {

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/C/src/log");
  }
  void Write(const std::string& rel, const std::string& bytes) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  kestest::ScopedMachineRoot machine_{"zipw"};
  std::string root_ = machine_.path();
};

TEST_F(ZipWriterTest, EntriesReadBackWithTheReaderUnderTheirNames) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  Write("C/src/log/umain.log", "0123456789");
  Write("C/src/big.bin", big);
  CZipWriter zip;
  ASSERT_TRUE(zip.Create(L"C:\\out\\..\\report.zip"));
  EXPECT_TRUE(zip.AddFile(L"log\\umain.log", L"C:\\src\\log\\umain.log"));
  EXPECT_TRUE(zip.AddFile(L"big.bin", L"C:\\src\\big.bin"));
  EXPECT_TRUE(zip.AddBytes(L"备注.txt", ""));
  EXPECT_TRUE(zip.Close());

  CZipReader reader;
  ASSERT_TRUE(reader.Open(L"C:\\report.zip"));
  ASSERT_EQ(reader.Count(), 3);
  struct Row {
    std::wstring name;
    std::string bytes;
  } rows[] = {{L"log\\umain.log", "0123456789"}, {L"big.bin", big}, {L"备注.txt", ""}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.Name(i), rows[i].name);
    ASSERT_TRUE(reader.Extract(i, L"C:\\x\\" + std::to_wstring(i)));
    EXPECT_EQ(Read("C/x/" + std::to_string(i)), rows[i].bytes) << i;
  }
}

TEST_F(ZipWriterTest, MissingSourceMakesCloseReportFailure) {
  CZipWriter zip;
  ASSERT_TRUE(zip.Create(L"C:\\r.zip"));
  EXPECT_TRUE(zip.AddBytes(L"a", "x"));
  EXPECT_FALSE(zip.AddFile(L"b", L"C:\\src\\missing.log"));
  EXPECT_FALSE(zip.Close());
  EXPECT_FALSE(zip.Create(L"C:\\no\\such\\folder\\r.zip"));
  EXPECT_FALSE(zip.AddBytes(L"a", "x"));
  EXPECT_FALSE(zip.Close());
}

// The zip format keeps an entry's time as local wall time: the machine's (China Standard Time on
// a fresh machine), whatever TZ the process has, for a file's time and for the current time.
TEST_F(ZipWriterTest, EntryTimesAreTheMachinesLocalTime) {
  // DOS time and date of the first entry's local header: "hh:mm:ss yyyy-mm-dd".
  auto stamp = [](const std::string& zip) {
    if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) return std::string("no entry");
    unsigned time = static_cast<unsigned char>(zip[10]) | static_cast<unsigned char>(zip[11]) << 8;
    unsigned date = static_cast<unsigned char>(zip[12]) | static_cast<unsigned char>(zip[13]) << 8;
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u %04u-%02u-%02u", time >> 11, (time >> 5) & 63, (time & 31) * 2,
                  (date >> 9) + 1980, (date >> 5) & 15, date & 31);
    return std::string(text);
  };
  Write("C/src/log/umain.log", "x");
  const timespec times[2] = {{1797066440, 0}, {1797066440, 0}};  // 2026-12-12 09:07:20 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/C/src/log/umain.log").c_str(), times, 0), 0);
  win32::SetFakeClock(1783166400000LL, 0);  // 2026-07-04 12:00:00 UTC
  for (const char* process_zone : {"UTC0", "NPT-5:45"}) {
    SCOPED_TRACE(process_zone);
    kestest::ScopedProcessZone tz(process_zone);
    CZipWriter file_zip;
    ASSERT_TRUE(file_zip.Create(L"C:\\file.zip"));
    EXPECT_TRUE(file_zip.AddFile(L"umain.log", L"C:\\src\\log\\umain.log"));
    EXPECT_TRUE(file_zip.Close());
    EXPECT_EQ(stamp(Read("C/file.zip")), "17:07:20 2026-12-12");
    CZipWriter bytes_zip;
    ASSERT_TRUE(bytes_zip.Create(L"C:\\bytes.zip"));
    EXPECT_TRUE(bytes_zip.AddBytes(L"note.txt", "y"));
    EXPECT_TRUE(bytes_zip.Close());
    EXPECT_EQ(stamp(Read("C/bytes.zip")), "20:00:00 2026-07-04");
  }
  win32::ClearFakeClock();
}

}  // namespace

#include "datacenter/zipwriter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>
#include <win32/paths.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "datacenter/zipreader.h"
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

}  // namespace

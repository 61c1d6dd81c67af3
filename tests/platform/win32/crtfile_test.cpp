#include "win32_fixture.h"

namespace {

class CrtFileTest : public Win32Test {};

TEST_F(CrtFileTest, TextModeReadJoinsCrLfAndKeepsDiskLength) {
  WriteBytes(R("C/t/a.txt"), "a\r\nb\r\n");
  FILE* f = _wfsopen(L"C:\\t\\A.TXT", L"r", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
  long size = ftell(f);
  EXPECT_EQ(size, 6);  // positions count bytes on disk
  fseek(f, 0, SEEK_SET);
  std::string buf(static_cast<size_t>(size), '\0');
  size_t got = fread(buf.data(), 1, buf.size(), f);
  fclose(f);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buf, std::string("a\nb\n\0\0", 6));
}

TEST_F(CrtFileTest, TextModeReadTable) {
  struct Row {
    std::string disk, read;
  } rows[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\rb\r"},        // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},      // only the CR right before LF goes
      {"ab\x1A" "cd", "ab"},        // 0x1A ends the read
      {"\x1A", ""},
      {std::string(5000, 'x') + "\r\n", std::string(5000, 'x') + "\n"},  // across buffer ends
  };
  for (const auto& row : rows) {
    WriteBytes(R("C/t/r.txt"), row.disk);
    FILE* f = _wfopen(L"C:\\t\\r.txt", L"rt");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[777];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    fclose(f);
    EXPECT_EQ(got, row.read);
    std::string whole;
    ASSERT_TRUE(win32::ReadTextFile(L"C:\\t\\r.txt", &whole));
    EXPECT_EQ(whole, row.read);
  }
}

TEST_F(CrtFileTest, BinaryModeKeepsBytes) {
  WriteBytes(R("C/t/b.bin"), "a\r\nb\x1A" "c");
  FILE* f = _wfopen(L"C:\\t\\b.bin", L"rb");
  ASSERT_NE(f, nullptr);
  char buf[16];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "a\r\nb\x1A" "c");
  f = _wfopen(L"C:\\t\\b.bin", L"wb");
  fputs("x\ny", f);
  fclose(f);
  EXPECT_EQ(ReadBytes(R("C/t/b.bin")), "x\ny");
}

TEST_F(CrtFileTest, TextModeWriteTurnsLfIntoCrLf) {
  FILE* f = _wfopen(L"C:\\t.txt", L"w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "one\ntwo\n");
  fputs("three", f);
  fclose(f);
  EXPECT_EQ(ReadBytes(R("C/t.txt")), "one\r\ntwo\r\nthree");
  ASSERT_TRUE(win32::WriteTextFile(L"C:\\t.txt", "x\n", /*append=*/true));
  EXPECT_EQ(ReadBytes(R("C/t.txt")), "one\r\ntwo\r\nthreex\r\n");
}

TEST_F(CrtFileTest, AppendUtf8WritesTheMarkOnlyOnANewFile) {
  const wchar_t* path = L"log\\umain.log";  // beside the executable
  std::filesystem::create_directories(exe_dir_ + "/log");
  for (int i = 0; i < 2; ++i) {
    FILE* f = _wfopen(path, L"a+,ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(win32::WriteWide(f, L"[12-12 17:07:21] 中文\n"));
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    long pos = ftell(f);
    fclose(f);
    EXPECT_EQ(static_cast<size_t>(pos), ReadBytes(exe_dir_ + "/log/umain.log").size());
  }
  std::string line = "[12-12 17:07:21] \xE4\xB8\xAD\xE6\x96\x87\r\n";
  EXPECT_EQ(ReadBytes(exe_dir_ + "/log/umain.log"), "\xEF\xBB\xBF" + line + line);

  // Reading with the encoding skips the mark.
  FILE* f = _wfopen(path, L"r,ccs=UTF-8");
  ASSERT_NE(f, nullptr);
  std::wstring got;
  ASSERT_TRUE(win32::ReadWideLine(f, &got));
  fclose(f);
  EXPECT_EQ(got, L"[12-12 17:07:21] 中文\n");
}

TEST_F(CrtFileTest, OpenFailures) {
  errno = 0;
  EXPECT_EQ(_wfopen(L"C:\\none\\x.txt", L"r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_wfopen(L"C:\\none\\x.txt", L"w"), nullptr);  // folders are not created
  EXPECT_EQ(_wfopen(L"C:\\x.txt", L"w,ccs=UTF-16LE"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  FILE* f = nullptr;
  EXPECT_NE(_wfopen_s(&f, L"C:\\none\\x.txt", L"r"), 0);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(fopen_s(&f, "C:\\narrow.txt", "w"), 0);
  fputs("n\n", f);
  fclose(f);
  EXPECT_EQ(ReadBytes(R("C/narrow.txt")), "n\r\n");
}

}  // namespace

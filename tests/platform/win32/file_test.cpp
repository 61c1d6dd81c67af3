#include "win32_fixture.h"

#include <sys/stat.h>

#include <functional>

namespace {

class FileTest : public Win32Test {};

TEST_F(FileTest, CreateDirectoryReportsWindowsErrors) {
  EXPECT_TRUE(CreateDirectoryW(L"C:\\one", nullptr));
  EXPECT_TRUE(Exists(R("C/one")));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ONE", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\missing\\child", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, ShCreateDirectoryExMakesParents) {
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\a\\b\\c", nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(R("C/a/b/c")));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\A\\B\\C", nullptr), ERROR_ALREADY_EXISTS);
  WriteBytes(R("C/a/file"), "x");
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\a\\file", nullptr), ERROR_FILE_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\a\\file\\sub", nullptr), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, ExistsDeleteAndAttributes) {
  WriteBytes(R("C/data/f.txt"), "hello");
  EXPECT_TRUE(PathFileExistsW(L"C:\\DATA\\F.TXT"));
  EXPECT_TRUE(PathFileExistsW(L"C:\\data"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\data\\g.txt"));
  EXPECT_EQ(GetFileAttributesW(L"C:\\data"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Read-only holds even for root: the layer's own writers refuse.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\f.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesW(L"C:\\data\\f.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(L"C:\\data\\f.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(_wfopen(L"C:\\data\\f.txt", L"a"), nullptr);
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\f.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(L"C:\\data\\f.txt"));
  EXPECT_FALSE(Exists(R("C/data/f.txt")));
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(L"C:\\nofolder\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(SetFileAttributesW(L"C:\\data\\f.txt", FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FileTest, MoveWithoutReplaceKeepsTheTarget) {
  WriteBytes(R("C/m/a.log"), "old");
  WriteBytes(R("C/m/b.log"), "taken");
  EXPECT_FALSE(MoveFileExW(L"C:\\m\\a.log", L"C:\\m\\b.log", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReadBytes(R("C/m/b.log")), "taken");
  EXPECT_EQ(ReadBytes(R("C/m/a.log")), "old");
  EXPECT_TRUE(MoveFileExW(L"C:\\m\\a.log", L"C:\\m\\c.log", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(ReadBytes(R("C/m/c.log")), "old");
  EXPECT_FALSE(Exists(R("C/m/a.log")));
  EXPECT_TRUE(MoveFileExW(L"C:\\m\\c.log", L"C:\\m\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadBytes(R("C/m/b.log")), "old");
  EXPECT_FALSE(MoveFileW(L"C:\\m\\none", L"C:\\m\\x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, CopyFileHonoursFailIfExists) {
  WriteBytes(R("C/c/src.bin"), std::string("a\0b", 3));
  EXPECT_TRUE(CopyFileW(L"C:\\c\\src.bin", L"C:\\c\\dst.bin", TRUE));
  EXPECT_EQ(ReadBytes(R("C/c/dst.bin")), std::string("a\0b", 3));
  WriteBytes(R("C/c/src.bin"), "new");
  EXPECT_FALSE(CopyFileW(L"C:\\c\\src.bin", L"C:\\c\\dst.bin", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_TRUE(CopyFileW(L"C:\\c\\src.bin", L"C:\\c\\DST.bin", FALSE));
  EXPECT_EQ(ReadBytes(R("C/c/dst.bin")), "new");
  EXPECT_FALSE(CopyFileW(L"C:\\c\\missing", L"C:\\c\\x", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CopyFileW(L"C:\\c\\src.bin", L"C:\\nowhere\\x", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, KernelFileHandles) {
  HANDLE h = CreateFileW(L"C:\\Program Files (x86)\\Kestrun\\readme.wb", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "abcdef", 6, &done, nullptr));
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(GetFileSize(h, nullptr), 6u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "cdef");
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(CreateFileW(L"C:\\Program Files (x86)\\Kestrun\\README.WB", GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  h = CreateFileW(L"C:\\Program Files (x86)\\Kestrun\\readme.wb", GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(L"C:\\none\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, FindFirstFileGivesSizesAndPatterns) {
  WriteBytes(R("C/d/datacenter/gamelist.json"), std::string(513, 'x'));
  WriteBytes(R("C/d/datacenter/empty.dat"), "");
  WriteBytes(R("C/d/datacenter/other.txt"), "1");
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"C:\\d\\datacenter\\GAMELIST.json", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fd.nFileSizeLow, 513u);
  EXPECT_EQ(std::wstring(fd.cFileName), L"gamelist.json");
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));

  h = FindFirstFileW(L"C:\\d\\datacenter\\*.JSON", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(fd.cFileName), L"gamelist.json");
  FindClose(h);

  std::set<std::wstring> names;
  h = FindFirstFileW(L"C:\\d\\datacenter\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    names.insert(fd.cFileName);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"empty.dat", L"gamelist.json", L"other.txt"}));

  EXPECT_EQ(FindFirstFileW(L"C:\\d\\datacenter\\missing.dat", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(L"C:\\d\\datacenter\\*.none", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, WriteProtectedFolderRefusesChanges) {
  WriteBytes(exe_dir_ + "/config.ini", "[a]\r\nk=1\r\n");
  win32::SetWriteProtectedFolderForTest(L"C:\\Program Files (x86)\\Kestrun");
  const std::wstring dir = win32::ModuleFolder();
  EXPECT_EQ(CreateFileW((dir + L"readme.wb").c_str(), GENERIC_ALL, 3, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CreateDirectoryW((dir + L"log").c_str(), nullptr));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, (dir + L"a\\b").c_str(), nullptr), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WritePrivateProfileStringW(L"a", L"k", L"2", (dir + L"config.ini").c_str()));
  EXPECT_EQ(_wfopen((dir + L"x.txt").c_str(), L"w"), nullptr);
  EXPECT_FALSE(DeleteFileW((dir + L"config.ini").c_str()));
  // Reading stays possible, and other folders are untouched.
  EXPECT_EQ(GetPrivateProfileIntW(L"a", L"k", 0, (dir + L"config.ini").c_str()), 1u);
  EXPECT_TRUE(CreateDirectoryW(L"C:\\Users", nullptr));
  win32::SetWriteProtectedFolderForTest(L"");
  EXPECT_TRUE(DeleteFileW((dir + L"config.ini").c_str()));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What the layer makes below a private folder is the user's alone, whatever call makes it and
// at any depth; elsewhere it stays readable by others.
TEST_F(FileTest, WhatIsMadeBelowAPrivateFolderIsTheUsersAlone) {
  struct Row {
    const char* name;
    // Makes one file or folder below the Windows folder `at` and returns its path there.
    std::function<std::wstring(const std::wstring& at)> make;
    bool folder;
  };
  auto create_file = [](const std::wstring& at) {
    std::wstring p = at + L"\\created.bin";
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    return p;
  };
  const Row rows[] = {
      {"CreateFileW", create_file, false},
      {"_wfopen", [](const std::wstring& at) {
         std::wstring p = at + L"\\opened.txt";
         FILE* f = _wfopen(p.c_str(), L"w");
         EXPECT_NE(f, nullptr);
         if (f) fclose(f);
         return p;
       }, false},
      {"profile write", [](const std::wstring& at) {
         std::wstring p = at + L"\\set.ini";
         EXPECT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"v", p.c_str()));
         return p;
       }, false},
      {"CopyFileW", [&](const std::wstring& at) {
         WriteBytes(R("C/public/source.bin"), "bytes");
         std::wstring p = at + L"\\copied.bin";
         EXPECT_TRUE(CopyFileW(L"C:\\public\\source.bin", p.c_str(), TRUE));
         return p;
       }, false},
      {"CreateDirectoryW", [](const std::wstring& at) {
         std::wstring p = at + L"\\folder";
         EXPECT_TRUE(CreateDirectoryW(p.c_str(), nullptr));
         return p;
       }, true},
      {"SHCreateDirectoryExW, two levels", [](const std::wstring& at) {
         std::wstring p = at + L"\\a\\b";
         EXPECT_EQ(SHCreateDirectoryExW(nullptr, p.c_str(), nullptr), ERROR_SUCCESS);
         return p;
       }, true},
  };
  const mode_t mask = umask(022);  // the modes compared below are the ones the layer asks for
  std::filesystem::create_directories(R("C/public"));
  std::filesystem::permissions(R("C/public"), std::filesystem::perms(0755));
  ASSERT_TRUE(win32::MakeFolderPrivate(L"C:\\Data\\Private"));
  EXPECT_EQ(ModeOf(R("C/Data/Private")), 0700u);
  EXPECT_EQ(ModeOf(R("C/Data")), 0755u) << "only the folder named becomes private";
  // A folder that was there with others' bits keeps below the private one nothing of them.
  std::filesystem::create_directories(R("C/Data/Private/old"));
  std::filesystem::permissions(R("C/Data/Private/old"), std::filesystem::perms(0755));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::wstring at : {L"C:\\Data\\Private", L"C:\\Data\\Private\\old"}) {
      const std::string made = win32::MapPath(r.make(at));
      EXPECT_EQ(ModeOf(made), r.folder ? 0700u : 0600u) << made;
    }
    const std::string outside = win32::MapPath(r.make(L"C:\\public"));
    EXPECT_EQ(ModeOf(outside), r.folder ? 0755u : 0644u) << outside;
  }
  // A replaced file below the private folder loses the others' bits it had.
  WriteBytes(R("C/Data/Private/old/kept.ini"), "[s]\r\nk=1\r\n");
  std::filesystem::permissions(R("C/Data/Private/old/kept.ini"), std::filesystem::perms(0644));
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"2", L"C:\\Data\\Private\\old\\kept.ini"));
  EXPECT_EQ(ModeOf(R("C/Data/Private/old/kept.ini")), 0600u);
  // Making it private again changes nothing; a file in its way fails.
  EXPECT_TRUE(win32::MakeFolderPrivate(L"C:\\Data\\Private\\"));
  WriteBytes(R("C/Data/file"), "x");
  EXPECT_FALSE(win32::MakeFolderPrivate(L"C:\\Data\\file"));
  umask(mask);
}

}  // namespace

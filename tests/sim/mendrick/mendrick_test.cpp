// Mendrick.exe, the network-repair program stand-in: started the way the client starts it, it
// records its working folder and arguments, and exits with the result the test chose.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MendrickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/kestrun_mendrick_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // A copy of its own, so a result file beside the program touches no other test.
    fs::create_directories(root_ / "client");
    fs::copy_file(fs::path(KESTRUN_TEST_BIN_DIR) / "Mendrick.exe", Program());
    fs::create_directories(root_ / "work dir");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Program() const { return root_ / "client" / "Mendrick.exe"; }

  // Starts the program in folder with args and environment entries; returns its exit status.
  int Run(const fs::path& folder, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argvText = {Program().string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    envText.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  fs::path root_;
};

TEST_F(MendrickTest, RecordsFolderAndArgumentsOfEveryStart) {
  fs::path folder = root_ / "work dir";
  EXPECT_EQ(Run(folder, {}), 0);  // the repair tool starts it with no parameters
  EXPECT_EQ(Run(folder, {"/repair", "two words", ""}), 0);
  EXPECT_EQ(ReadFile(folder / "mendrick_started.txt"),
            folder.string() + "\n" + folder.string() + "|/repair|two words|\n");
  EXPECT_FALSE(fs::exists(root_ / "client" / "mendrick_started.txt")) << "the record goes to the working folder";
}

TEST_F(MendrickTest, ExitsWithTheResultTheTestSets) {
  struct Row {
    std::string name;
    std::string env;   // KESTRUN_MENDRICK_EXIT, "-" for unset
    std::string file;  // mendrick_exit.txt beside the program, "-" for none
    int result;
  };
  std::vector<Row> rows = {
      {"nothing set", "-", "-", 0},
      {"environment", "3", "-", 3},
      {"file", "-", "7\n", 7},
      {"environment before file", "4", "7", 4},
      {"unreadable environment falls back to the file", "x1", "9", 9},
      {"out of range", "256", "-", 0},
      {"negative", "-1", "-", 0},
      {"file with trailing text", "-", "5 apples", 0},
      {"largest", "255", "-", 255},
  };
  for (const Row& row : rows) {
    fs::path exitFile = root_ / "client" / "mendrick_exit.txt";
    fs::remove(exitFile);
    if (row.file != "-") std::ofstream(exitFile) << row.file;
    std::vector<std::string> env;
    if (row.env != "-") env.push_back("KESTRUN_MENDRICK_EXIT=" + row.env);
    EXPECT_EQ(Run(root_ / "work dir", {}, env), row.result) << row.name;
  }
  std::string record = ReadFile(root_ / "work dir" / "mendrick_started.txt");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), static_cast<long>(rows.size()));
}

TEST_F(MendrickTest, AStartItCannotRecordIsReported) {
  // The record's name taken by a folder: the start cannot be written down.
  fs::path folder = root_ / "work dir";
  fs::create_directories(folder / "mendrick_started.txt");
  EXPECT_EQ(Run(folder, {}, {"KESTRUN_MENDRICK_EXIT=0"}), 125);
}

}  // namespace

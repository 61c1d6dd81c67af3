// Stand-in for the network-repair program: appends one line to "mendrick_started.txt" in the
// folder it was started in, holding that folder and its arguments separated by "|", so a test
// can count the starts and see where each ran and with what. It then exits with the result a
// test chose: the number in KESTRUN_MENDRICK_EXIT, else the number in "mendrick_exit.txt"
// beside the program, else 0. A start that cannot be recorded exits with 125.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A whole decimal number in 0..255 (what a process can return here), or -1.
int ParseResult(const std::string& text) {
  size_t end = text.find_last_not_of(" \r\n\t");
  if (end == std::string::npos) return -1;
  std::string digits = text.substr(0, end + 1);
  char* stop = nullptr;
  errno = 0;
  long value = std::strtol(digits.c_str(), &stop, 10);
  if (errno != 0 || stop == digits.c_str() || *stop != '\0' || value < 0 || value > 255) return -1;
  return static_cast<int>(value);
}

std::string ProgramFolder() {
  char path[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  std::string full(path, static_cast<size_t>(n));
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

int ChosenResult() {
  if (const char* env = std::getenv("KESTRUN_MENDRICK_EXIT")) {
    int value = ParseResult(env);
    if (value >= 0) return value;
  }
  std::ifstream file(ProgramFolder() + "/mendrick_exit.txt");
  std::string text;
  if (file && std::getline(file, text)) {
    int value = ParseResult(text);
    if (value >= 0) return value;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char cwd[4096] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return 125;
  std::string line = cwd;
  for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
  line += "\n";
  FILE* file = std::fopen((std::string(cwd) + "/mendrick_started.txt").c_str(), "a");
  if (file == nullptr) return 125;
  bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  if (std::fclose(file) != 0 || !written) return 125;
  return ChosenResult();
}

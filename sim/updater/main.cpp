// Stand-in for the updater program "updater.exe": appends one line to "updater_started.txt"
// beside itself, holding the folder it was started in and its arguments separated by "|", so
// a test sees each start, its parameters ("-h<window handle> -xKestrun.exe") and where it ran.
// It changes nothing else and exits with 0.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return 1;
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  std::string folder(self, (size_t)n);
  folder = folder.substr(0, folder.rfind('/'));
  std::string line = cwd;
  for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
  line += "\n";
  FILE* file = fopen((folder + "/updater_started.txt").c_str(), "a");
  if (file == nullptr) return 1;
  fwrite(line.data(), 1, line.size(), file);
  return fclose(file) == 0 ? 0 : 1;
}

// Stand-in for the certificate tool: appends one line to "ostrel_started.txt" in the folder it
// was started in, holding that folder and its arguments separated by "|", so a test can count
// the starts and see where each ran.
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return 1;
  std::string line = cwd;
  for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
  line += "\n";
  FILE* file = fopen((std::string(cwd) + "/ostrel_started.txt").c_str(), "a");
  if (file == nullptr) return 1;
  fwrite(line.data(), 1, line.size(), file);
  return fclose(file) == 0 ? 0 : 1;
}

// Stand-in for the certificate tool: writes "ostrel_started.txt" into the folder it was
// started in, holding that folder (first line) and its arguments (one per line).
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return 1;
  std::string tmp = std::string(cwd) + "/ostrel_started.txt.tmp";
  FILE* file = fopen(tmp.c_str(), "w");
  if (file == nullptr) return 1;
  fprintf(file, "%s\n", cwd);
  for (int i = 1; i < argc; ++i) fprintf(file, "%s\n", argv[i]);
  fclose(file);
  // Renamed into place so a reader never sees a half-written record.
  return rename(tmp.c_str(), (std::string(cwd) + "/ostrel_started.txt").c_str()) == 0 ? 0 : 1;
}

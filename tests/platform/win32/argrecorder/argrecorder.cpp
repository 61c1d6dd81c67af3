// A program the shell-execution tests start: writes its arguments (one a line), its working
// folder, its machine root and $ARGRECORDER_NOTE (when set) to "args.txt" in its working
// folder, then sleeps for the seconds given by $ARGRECORDER_SLEEP (default 0).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) return 2;
  {
    std::ofstream out("args.txt.tmp");
    out << "cwd=" << cwd << "\n";
    const char* root = std::getenv("KESTRUN_PLATFORM_ROOT");
    out << "root=" << (root ? root : "") << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    if (const char* note = std::getenv("ARGRECORDER_NOTE")) out << "note=" << note << "\n";
  }
  std::rename("args.txt.tmp", "args.txt");
  const char* s = std::getenv("ARGRECORDER_SLEEP");
  if (s) sleep(static_cast<unsigned>(std::atoi(s)));
  return 0;
}

// A writer for the data-file writer's crash tests: replaces one file over and over with
// WriteFileReplacing until it is killed, and says "ready" once the first write is done.
//   datafile_child <machine root> <Windows path> <size in bytes>
// Each version is `size` bytes of one letter (A, B, C ...), so a reader can tell a whole one.
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/datafile_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  win32::SetMachineRoot(argv[1]);
  const std::wstring path = win32::Utf8ToWide(argv[2]);
  const size_t size = static_cast<size_t>(std::atol(argv[3]));
  for (unsigned version = 0;; ++version) {
    if (!WriteFileReplacing(path, std::string(size, static_cast<char>('A' + version % 26)))) return 1;
    if (version == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

// What another local account can do to the machine's shared objects: the store tests start this
// program as root and it becomes that account first.
//   lockholder <folder> <uid>
// Becomes <uid> (group too), walks <folder> as far as that account can, opens every folder and
// file it can, and takes on each every lock it can get: an exclusive flock (else a shared one)
// and, on a file, a record lock on its first bytes (a write lock where it could open it for
// writing, else a read lock). Prints "opened <path>" for each entry it opened, then
// "holding <count of entries>", and keeps everything until it is killed.
// Exit code 3 when it cannot become <uid>, 2 on bad arguments.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<int> g_held;

void Hold(const std::string& path, bool folder) {
  int fd = folder ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  const bool writable = fd >= 0;
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::printf("opened %s\n", path.c_str());
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) (void)!flock(fd, LOCK_SH | LOCK_NB);
  if (!folder) {
    struct flock record = {};
    record.l_type = writable ? F_WRLCK : F_RDLCK;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    record.l_len = 2;
    (void)!fcntl(fd, F_OFD_SETLK, &record);
  }
  g_held.push_back(fd);
}

void Walk(const std::string& folder) {
  Hold(folder, true);
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.push_back(folder + "/" + name);
  }
  closedir(d);
  for (const std::string& path : entries) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Walk(path);
    else if (S_ISREG(st.st_mode)) Hold(path, false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
  Walk(argv[1]);
  std::printf("holding %zu\n", g_held.size());
  std::fflush(stdout);
  for (;;) pause();  // until killed: no exit hooks run as this account
}

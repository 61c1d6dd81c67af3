// Helpers shared by the layer's sources (not part of the published interface).
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "win32/timezone.h"
#include "win32/types.h"

namespace win32 {

// Upper-case folding of one character as Windows compares names (the whole of Unicode's
// simple case mapping that the C.UTF-8 locale knows).
wchar_t FoldChar(wchar_t c);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);
// <0, 0, >0 like wcscmp, after folding both (the order of registry enumeration).
int CompareNoCase(std::wstring_view a, std::wstring_view b);
std::wstring FoldString(std::wstring_view s);

// The Windows error code for an errno of a file operation on `linux_path` (ENOENT becomes
// ERROR_PATH_NOT_FOUND when the parent folder is missing, else ERROR_FILE_NOT_FOUND).
DWORD ErrnoToWin32(int err, const std::string& linux_path = {});
// Sets the last error from errno and returns FALSE, for one-line failure paths.
BOOL FailErrno(const std::string& linux_path = {});

// Writes `bytes` to `linux_path` through a temporary file in the same folder and a
// rename; false with errno set on failure (the old file stays as it was).
bool AtomicWriteFile(const std::string& linux_path, std::string_view bytes);
// The folder of a Linux path ("." when it names none).
std::string ParentOf(const std::string& linux_path);

// The lock of one store that several processes write (a registry hive, a service record, the
// proxy flags, a profile file), held from construction to destruction: a process-shared robust
// mutex in the lock file <root>/.kernel/locks/<name> (0600 in a 0700 folder, made whole before
// anyone can open it), so only the machine root's account can open, hold or stall it. Each
// instance takes it on its own, so threads of one process exclude each other too. Taking it waits
// at most StoreLockTimeoutMs(); a holder that ended (killed in its write) leaves it free, as the
// store's files are only ever replaced whole. held() is false when it was not taken; failure()
// then gives the call's error: `busy_error` when another writer kept it past the bound, else the
// error of the cause (the lock file could not be made or opened).
class StoreLock {
 public:
  explicit StoreLock(const std::string& name);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return page_ != nullptr; }
  DWORD failure(DWORD busy_error) const;
  struct Page;  // the lock file's content

 private:
  int fd_ = -1;
  Page* page_ = nullptr;
  bool busy_ = false;
  int error_ = 0;
};

// A lock name from any text (a path, a service name): the text's bytes outside [A-Za-z0-9._-] as
// %XX, prefixed with `kind` and "-"; a text too long for a file name is named by its 64-bit
// FNV-1a digest instead (two texts sharing a digest share a lock, which costs only waiting).
std::string StoreLockName(const std::string& kind, const std::string& text);

// Reads a whole file; false with errno set when it cannot be opened or read.
bool ReadWholeFile(const std::string& linux_path, std::string* bytes);
// mkdir -p; true when the folder exists afterwards. New folders get NewFolderMode, the machine
// root 0700.
bool MakeDirs(const std::string& linux_path);
// MakeDirs of the folder's parent, then the folder itself the user's alone: made 0700, or, when
// it exists and is this account's, without its group and others bits. False with errno set when
// it cannot be made or belongs to another account.
bool MakePrivateDirs(const std::string& linux_path);

// The modes of what the layer creates, after Windows' inherited per-user ACLs: below a folder
// that grants nothing to group and others (no 077 bits; the folders above the machine root
// do not count), a new file is the owner's alone (0600) and so is a new folder (0700);
// elsewhere 0644 and 0755.
bool BelowPrivateFolder(const std::string& linux_path);
mode_t NewFileMode(const std::string& linux_path);
mode_t NewFolderMode(const std::string& linux_path);
// The mode a replacement of a file of mode `old` gets: the old one, without the group and
// others bits below a private folder.
mode_t ReplacementMode(const std::string& linux_path, mode_t old);
// True when the file's write bits are all clear (our read-only attribute).
bool IsReadOnlyFile(const std::string& linux_path);

// Starts the program at `linux_path` (posix_spawn, never a shell) and returns a handle on it
// (a pidfd with PROCESS_ALL_ACCESS) in the same step. The pidfd is taken before the child can be
// reaped, and the call returns only once the child runs its new image: its executable, name and
// environment can be read in /proc, so a snapshot taken afterwards lists it as this machine's
// under its own name. A detached thread reaps it when it ends. `actions` may be null.
// *started_pid is the child's pid, 0 when it did not start; null is returned with the errno in
// *error when it did not start (or, rarely, when it started but no descriptor was left).
HANDLE SpawnProcess(const std::string& linux_path, char* const argv[], char* const envp[],
                    const posix_spawn_file_actions_t* actions, DWORD* started_pid, int* error);

// The machine's zone: its record (<root>/machine/timezone; China Standard Time without one), or
// the fixed zone a test set for this process.
DYNAMIC_TIME_ZONE_INFORMATION MachineZone();
// The record without its key name, as GetTimeZoneInformation gives it.
TIME_ZONE_INFORMATION ZoneRules(const DYNAMIC_TIME_ZONE_INFORMATION& zone);
// Minutes to add to `zone`'s local time to get UTC at the moment `utc_ms` (ms since 1970), under
// the rule in force then; *id (may be null) says which (TIME_ZONE_ID_UNKNOWN without daylight
// rules). Plain arithmetic: async-signal-safe.
LONG ZoneBiasAt(const TIME_ZONE_INFORMATION& zone, int64_t utc_ms, DWORD* id);
// ZoneBiasAt of the machine's zone.
LONG MachineBiasAt(int64_t utc_ms, DWORD* id);

// The names of the machine's own network adapters (what GetAdaptersInfo lists when no test
// list is set), in its order.
std::vector<std::string> MachineAdapterNames();

}  // namespace win32

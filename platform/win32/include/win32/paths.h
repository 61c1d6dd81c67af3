// The simulated machine's file system: every Windows path the system spells is turned into a
// Linux path here, and every file call of the layer goes through MapPath.
//
// Mapping (names compared without case, as Windows does: an existing entry whose name differs
// only in letter case is found and used; a new name is created as spelled):
//   "C:\ProgramData\X"     -> <root>/C/ProgramData/X   (any drive letter, always upper-case)
//   "Z:\work\x"            -> /work/x                  (Z: is the Linux file system's root)
//   "\\?\C:\X"             -> as "C:\X"                (the long-path prefix is dropped)
//   "\X" (drive-less root) -> <root>/C/X
//   "log\umain.log"        -> <exe folder>/log/umain.log (relative to the executable's folder,
//                                                        which is the current directory of a
//                                                        program started from its shortcut)
//   "/tmp/x"               -> /tmp/x (a path that starts with "/" is already a Linux path; tests
//                                     and Linux tools pass these; the system never spells one)
// Both separators are accepted; "." and ".." are resolved; repeated separators count as one.
// On drive C: (the Windows folder's drive) a 32-bit process on a 64-bit machine sees the file
// system redirection of WOW64 (win32/wow64.h): "C:\Windows\System32\x" is
// <root>/C/Windows/SysWOW64/x unless the calling thread switched redirection off, with the
// folders Windows exempts, and "C:\Windows\Sysnative\x" is the real System32 (while on).
//
// <root> is the machine root: $KESTRUN_PLATFORM_ROOT, read on every call, default
// ~/.local/share/kestrun/platform; SetMachineRoot overrides it for the whole process.
//
// Thread-safety: every function may be called from any thread.
#pragma once
#include <string>
#include <string_view>

namespace win32 {

// The machine root as a Linux path without trailing slash (not created here; the platform makes
// it 0700, the user's alone, when it makes it).
std::string MachineRoot();
// Overrides the machine root for this process (tests: a fresh temporary folder per case);
// an empty path returns to $KESTRUN_PLATFORM_ROOT / the default.
void SetMachineRoot(const std::string& linux_path);

// The machine's private folder <root>/.kernel/<sub> (empty `sub`: .kernel itself), where the
// objects the user's processes share live (named events, single-instance flags, store locks, the
// window listing): made when missing, and the user's alone, as .kernel is (0700; an existing one
// of this account loses its group and others bits; the machine root is 0700 when this makes it).
// Empty, with errno set, when it cannot be made or belongs to another account.
std::string PrivateMachineFolder(const std::string& sub);

// The Linux path of a Windows path (see the table above). Never fails; an empty input gives
// the executable's folder.
std::string MapPath(std::wstring_view windows_path);
std::string MapPathA(std::string_view windows_path_ansi);  // ANSI (code page 936) spelling

// The Windows spelling of a Linux path: below <root>/<letter>/ it is "<letter>:\...",
// anything else is "Z:\..." (absolute Linux paths; relative ones are made absolute first).
std::wstring ToWindowsPath(const std::string& linux_path);

// UTF-8 <-> wide text for file names (wide text here is UTF-32, wchar_t is 32-bit).
std::string WideToUtf8Path(std::wstring_view text);
std::wstring Utf8ToWidePath(std::string_view text);

}  // namespace win32

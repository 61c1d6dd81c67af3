// The engine's call journal: every call of an entry point is appended as one line
// "Name|arguments" to the file that KESTRUN_DRAVIK_JOURNAL names (no journal when it is unset
// or empty). Tests of whole programs (Kestrun.exe, acc_demo) read it from outside the process.
//
// Each line goes out with one write() on a descriptor opened with O_APPEND, so lines of several
// threads (and of several processes sharing one journal) never interleave, and a line is on disk
// as soon as the call that made it returns. Line breaks inside the arguments are written as the
// two characters "\n" ("\r" likewise), so one call stays one line.
#pragma once
#include <string>

namespace dravik {

// The journal's path now (KESTRUN_DRAVIK_JOURNAL, read at every call); empty when none.
std::string JournalPath();
// Appends "name|args\n"; false when there is no journal or the write failed.
bool JournalAppend(const std::string& name, const std::string& args);

}  // namespace dravik

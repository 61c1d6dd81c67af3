// The data-file writer: the client's local data files (the data folder's files, the account
// file, the download list and state files) are replaced whole through a temporary file beside
// the target and a rename, so a crash or a full disk leaves the old file or the new one, never
// a part of one.
//
//   if (!WriteFileReplacing(folder + L"downtask.json", text)) ...   // old file kept
//
// Temporary files are named "<file name>.<pid>-<n>.kstmp": the suffix marks them as this
// writer's and the number names the process that wrote it. A writer that is killed mid-write
// leaves its temporary file behind; the next write of the same file removes every one whose
// process has ended.
//
// Thread-safety: any thread. Two writers of one file do not mix their bytes; the last rename
// wins.
#pragma once
#include <string>

// The suffix of the temporary files.
inline constexpr wchar_t kDataFileTempSuffix[] = L".kstmp";

// Writes `bytes` to `path` (binary; with textMode each LF goes out as CR LF, as the C runtime's
// text mode writes); false when the temporary file could not be made, written whole, closed or
// renamed over the target, with errno telling why, and the old file is then as it was. The
// new file keeps the old one's hidden and system marks, as ReplaceFileW keeps them.
bool WriteFileReplacing(const std::wstring& path, const std::string& bytes, bool textMode = false);

// Removes the temporary files of `path` left by writers whose process has ended; returns how
// many went. WriteFileReplacing calls it first.
int RemoveDeadWritersTempFiles(const std::wstring& path);

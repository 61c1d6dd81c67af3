// The game list file "game_path.json" beside the executable, and its record `Game`.
//
// The file is a JSON array of objects {"game_id": n, "info": {"reg_name", "reg_loaclpath",
// "reg_relativepath", "game_plate"}}. The helper reads it once at start (LoadGamePathList) and
// rewrites it whenever a game's install folder is found (Game::SaveGamePath): the whole
// document on one line, members in byte order of their names, followed by CR LF. Members and
// elements it does not know survive a rewrite; comments and layout do not.
//
// A search that finds many games queues its saves (QueueGamePathSave) and the file is rewritten
// after the 1st, 2nd, 4th, 8th ... save and once more before the process ends
// (FlushGamePathSavesAndHold), so it is written a number of times that grows with the logarithm
// of the finds, not once per find, and still holds every find at the end. Between rewrites the
// document is kept as the compact text of its elements; an unchanged file (same digest) is not
// parsed again.
//
// Thread-safety: the global game list is filled by the main thread before the search thread
// starts and used by the search thread only afterwards. Rewrites and the queue are serialised by
// GamePathFileLock(), which the close-event watcher takes before it ends the process, so the
// process never ends in the middle of a rewrite.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

// Name of the game list file in the executable's folder.
extern const char kGamePathFile[];  // "game_path.json"

struct Game {
  int32_t game_id = 0;
  std::wstring reg_name;          // "DisplayName" of the game's own uninstall entry
  std::wstring reg_loaclpath;     // install folder (the file's key is spelled so)
  std::wstring reg_relativepath;  // start file below the install folder
  std::wstring game_plate;        // launcher subkey name, or empty

  // Writes reg_name, reg_loaclpath and reg_relativepath into every element of the file whose
  // "game_id" reads as this record's id (after any queued saves), now. A member whose text as
  // read already equals the record's keeps its bytes. False, and nothing written, when the file
  // is gone, read-only, does not parse, is not an array, or holds a NUL or Ctrl-Z byte.
  bool SaveGamePath() const;
};

// The global game list: the file's objects in file order. Filled by LoadGamePathList.
std::vector<Game>& GlobalGameList();

// Fills the global game list from the file; false when the file cannot be read, does not
// parse, or its top level is not an array (the list is then left empty). An empty array loads.
bool LoadGamePathList();

// Reads `name` in the executable's folder in text mode (CR LF -> LF); false when missing or
// unreadable.
bool ReadFileNextToExe(const std::string& name, std::string* content);
// Replaces the content of `name` in the executable's folder with `text` in text mode
// (LF -> CR LF). Never creates the file: false when it does not exist or `text` is empty.
// The new content goes to a temporary file in the same folder which is then renamed over the
// old one, so a reader (or an ended process) never meets a half-written file. A symbolic link
// is followed (the file it points at is replaced, the link stays); a read-only file is left as
// it is and false returned, as Windows refuses to replace it.
bool WriteFileNextToExe(const std::string& name, const std::string& text);

// Held for the whole of each rewrite of the file.
std::mutex& GamePathFileLock();

// Queues the record's save; the queue is written when the count of saves reaches 1, 2, 4, 8 ...
void QueueGamePathSave(const Game& game);
// Writes every queued save now; true when there was none or the file took them.
bool FlushGamePathSaves();
// Writes every queued save and keeps GamePathFileLock() held, so no rewrite starts afterwards:
// for ending the process.
void FlushGamePathSavesAndHold();
// How many times this process has replaced (or rewritten) a file through these functions.
uint64_t GamePathFileWrites();

// --- The file format (also used by tests) ---
// Parses the file's text (comments allowed, nothing after the value); false on any error,
// never throws.
bool ParseGamePathJson(const std::string& text, Json::Value* root);
// "game_id" of an element by the reading rules: an integer as it is, a string by its leading
// decimal digits (after optional blanks and sign), a real truncated toward zero; any other
// type, a missing member or an element that is not an object gives 0. Out-of-range values
// are clamped to the 32-bit range.
int32_t ReadGameId(const Json::Value& element);
// The document on one line: no white space, members in ascending byte order of their names,
// strings with escapes only for '"', '\' and control characters (other bytes as they are).
std::string WriteCompactJson(const Json::Value& value);

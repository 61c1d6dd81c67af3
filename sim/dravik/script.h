// The engine's script: when KESTRUN_DRAVIK_SCRIPT names a JSON file, the simulated engine plays
// an engine by itself from it instead of only recording. The file is one JSON object with one
// member per area of the engine; each area reads its own member and ignores the others:
//   "pelliton": per game id, the configuration document and credentials that start and stop
//               drive Pelliton.dll with (see engine_pelliton.h);
//   "games":    per game id, the line groups, status texts, figures and log lines the engine
//               answers GetGroupLine and StartAccerate with (see engine_games.h);
//   "mendrick": the engine's repair: its length and result (engine_games.h);
//   "adverts":  the adverts the engine fetches for the signed-in user, with their pictures
//               (engine_adverts.h).
// The file is read once, at first use; DravikTest_LoadScript reads it (or another file) again.
//
// Thread-safety: every function may be called from any thread.
#pragma once
#include <json/json.h>

#include <string>

namespace dravik {

class Script {
 public:
  // Reads `path`, or the file KESTRUN_DRAVIK_SCRIPT names when `path` is empty. An unset
  // variable leaves no script; an unreadable file or one that is not a JSON object leaves no
  // script and an error text. True when a script is loaded.
  static bool Load(const std::string& path = std::string());
  // Forgets the script (the engine only records again) until the next Load.
  static void Clear();
  // A script is loaded (reads KESTRUN_DRAVIK_SCRIPT first if nothing was read yet).
  static bool Active();
  // A copy of the member `area` (null when there is no script or no such member).
  static Json::Value Area(const std::string& area);
  // The text of `value` exactly as the file spells it (member order and spacing kept), for a
  // value taken from this script's Area(); "" when it has no place in the current file.
  static std::string Source(const Json::Value& value);
  // Why the last Load found no script ("" when it found one or no file was named).
  static std::string Error();
};

}  // namespace dravik

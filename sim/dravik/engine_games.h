// Engine mode's games and repair: what the script's "games" and "mendrick" members say the
// engine answers (read through dravik::Script, script.h):
//
//   "games": {
//     "1001": {
//       "group": {...},                 // the line group for any server, or per server:
//       "servers": {"3": {...}},        //   group of server 3 (wins over "group")
//       "group_delay_ms": 100,          // GetGroupLine's event 1 comes this much later
//       "status": ["5;1001", "2;1001;10.0.0.7"],  // StartAccerate's event 3 texts, in order
//       "status_delay_ms": 300,         // between two status texts (the first one too)
//       "after_stop": ["2;1001"],       // event 3 texts that come only after StopAccerate ended
//                                       //   this start (a late answer), status_delay_ms apart
//       "figures": ["30;1;500;5;0;12;2", ...],    // event 4 every period, cyclic, while accelerated
//       "log": ["...", ...],            // event 9, one line per period from the first figures
//       "period_ms": 1000
//     }
//   },
//   "mendrick": {"delay_ms": 500, "result": 0}
//
// A group: {"recommend": 0, "fixed": [line...], "lines": [line...]} with a line
// {"slot": 0..24 (fixed only), "entry": 1, "line": 100, "name": "...", "isp": 0, "delay": 30, "mode": 0}.
// A status list may be empty (the engine then never answers the start). Thread-safety: any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datacenter/engineinterface.h"

namespace dravik {

struct ScriptedGame {
  std::optional<GameLineGroup> group;  // for the server asked about
  int group_delay_ms = 100;
  std::vector<std::string> status;
  int status_delay_ms = 300;
  std::vector<std::string> after_stop;  // delivered after the stop of the start, never dropped
  std::vector<std::string> figures;
  std::vector<std::string> log;
  int period_ms = 1000;
};

// True when the script has a "games" member (the engine then answers by itself).
bool GamesScripted();
// The script's entry for the game, with the group for `server_id` (nullopt: no entry).
std::optional<ScriptedGame> ScriptedGameFor(int32_t game_id, int32_t server_id);

struct ScriptedRepair {
  int delay_ms = 500;
  int32_t result = 0;
};
// The script's "mendrick" member (nullopt: none).
std::optional<ScriptedRepair> ScriptedMendrick();

}  // namespace dravik

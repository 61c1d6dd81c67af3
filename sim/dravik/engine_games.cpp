#include "engine_games.h"

#include <json/json.h>

#include "script.h"

namespace dravik {
namespace {

std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

int Int(const Json::Value& v, const char* key, int fallback) {
  return v.isObject() && v[key].isInt() ? v[key].asInt() : fallback;
}

GroupLineInfo Line(const Json::Value& v) {
  GroupLineInfo line;
  line.v0 = Int(v, "entry", 0);
  line.lineId = Int(v, "line", 0);
  line.isp = Int(v, "isp", 0);
  line.lineValue = Int(v, "delay", 0);
  line.mode = Int(v, "mode", 0);
  if (v["name"].isString()) line.name = Wide(v["name"].asString());
  return line;
}

GameLineGroup Group(const Json::Value& v, int32_t game_id, int32_t server_id) {
  GameLineGroup group;
  group.gameId = game_id;
  group.serverId = server_id;
  group.recommendGroup = Int(v, "recommend", 0);
  if (v["lines"].isArray())
    for (const Json::Value& l : v["lines"]) group.lines.push_back(Line(l));
  if (v["fixed"].isArray())
    for (const Json::Value& l : v["fixed"]) {
      int slot = Int(l, "slot", -1);
      if (slot >= 0 && slot < 25) group.fixedLines[slot] = Line(l);
    }
  return group;
}

std::vector<std::string> Texts(const Json::Value& v) {
  std::vector<std::string> out;
  if (v.isArray())
    for (const Json::Value& t : v)
      if (t.isString()) out.push_back(t.asString());
  return out;
}

}  // namespace

bool GamesScripted() { return Script::Area("games").isObject(); }

std::optional<ScriptedGame> ScriptedGameFor(int32_t game_id, int32_t server_id) {
  Json::Value games = Script::Area("games");
  std::string key = std::to_string(game_id);
  if (!games.isObject() || !games[key].isObject()) return std::nullopt;
  const Json::Value& g = games[key];
  ScriptedGame out;
  std::string server = std::to_string(server_id);
  if (g["servers"].isObject() && g["servers"][server].isObject()) out.group = Group(g["servers"][server], game_id, server_id);
  else if (g["group"].isObject()) out.group = Group(g["group"], game_id, server_id);
  out.group_delay_ms = Int(g, "group_delay_ms", out.group_delay_ms);
  out.status = Texts(g["status"]);
  out.status_delay_ms = Int(g, "status_delay_ms", out.status_delay_ms);
  out.after_stop = Texts(g["after_stop"]);
  out.figures = Texts(g["figures"]);
  out.log = Texts(g["log"]);
  out.period_ms = Int(g, "period_ms", out.period_ms);
  if (out.period_ms < 1) out.period_ms = 1;
  return out;
}

std::optional<ScriptedRepair> ScriptedMendrick() {
  Json::Value m = Script::Area("mendrick");
  if (!m.isObject()) return std::nullopt;
  ScriptedRepair out;
  out.delay_ms = Int(m, "delay_ms", out.delay_ms);
  out.result = Int(m, "result", out.result);
  return out;
}

}  // namespace dravik

// CProtoHelper: the service client's reply parsers and the engine's userinfo command.
#pragma once
#include <cstdint>
#include <string>

#include "datacenter/protodef.h"

class CUserMgr;

class CProtoHelper {
 public:
  // Writes {"evn":"userinfo", ...} with the compact JSON writer: "token", "userid",
  // "username", "picbaseurl", "basepath", each only when non-empty / non-zero.
  // True when the written text is not empty.
  static bool MakeUserInfoCommand(std::string& out, const CUserMgr& user, const std::string& picBaseUrl);
  // The start path of a game from the text of "game_path.json" (UTF-8; empty when unlisted).
  static void ParseGameRegPaths(int32_t gameId, const std::string& text, std::string& out);
  // Stored game lists are not parsed: reads nothing and returns false.
  static bool ParseGameListJson(const std::string& text, STGamePage& page);
};

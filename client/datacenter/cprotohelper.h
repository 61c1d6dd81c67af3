// CProtoHelper: the service client's reply parsers and the engine's userinfo command.
#pragma once
#include <cstdint>
#include <string>

#include "datacenter/protodef.h"

class CUserMgr;

class CProtoHelper {
 public:
  // The body codec of the service API (stateless, thread-safe). On false the output is
  // untouched. EncodeBody: JSON text -> Base64 of RC4(zlib(text)) on one line. DecodeBody:
  // the reverse; a reply that is not Base64, does not inflate to its end or inflates to more
  // than 51200 bytes is refused.
  static bool EncodeBody(const std::string& json, std::string& out);
  static bool DecodeBody(const std::string& coded, std::string& out);
  static bool Base64Encode(const std::string& bytes, std::string& out);  // always true
  static bool Base64Decode(const std::string& text, std::string& out);   // false: not Base64
  // RC4 under key through the legacy provider's cipher (both directions).
  static bool Rc4Crypt(const std::string& key, const std::string& data, std::string& out);
  // The codec key, a setting ("zvq" by default).
  static void SetCodecKey(const std::string& key);
  static std::string GetCodecKey();

  // Writes {"evn":"userinfo", ...} with the compact JSON writer: "token", "userid",
  // "username", "picbaseurl", "basepath", each only when non-empty / non-zero.
  // True when the written text is not empty.
  static bool MakeUserInfoCommand(std::string& out, const CUserMgr& user, const std::string& picBaseUrl);
  // The start path of a game from the text of "game_path.json" (UTF-8; empty when unlisted).
  static void ParseGameRegPaths(int32_t gameId, const std::string& text, std::string& out);
  // Stored game lists are not parsed: reads nothing and returns false.
  static bool ParseGameListJson(const std::string& text, STGamePage& page);
  // The download-address reply (decoded); false for an empty text or one that is not JSON.
  static bool ParseGameDownUrl(const std::string& text, STGameDownUrl& out);
};

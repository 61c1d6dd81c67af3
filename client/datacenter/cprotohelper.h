// CProtoHelper: the service client's reply parsers and the engine's userinfo command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "datacenter/protodef.h"

class CUserMgr;
struct BuildNumberInfo;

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

  // Reply parsers: false for an empty text or one that is not JSON (record untouched);
  // otherwise code and msg, then the "data" fields when "data" is an object or absent.
  static bool ParseWebToken(const std::string& text, STWebToken& out);
  static bool ParseQrCodeUrl(const std::string& text, STQrCodrUrl& out);
  // Also fills the expiry moment and date from the current time.
  static bool ParseExpiredTime(const std::string& text, STExpiredTime& out);
  static bool ParseGeoIP(const std::string& text, STGeoIP& out);
  // Tool settings: "data" an array of {"key","value"}; keys compared exactly after trimming.
  static bool ToolSettingInfo(const std::string& text, STToolSetting& out);
  static bool ProblemTypeInfo(const std::string& text, ProblemTypeSetting& out);
  // Card renewal (trailing commas allowed); false, record untouched, for a code other than 0
  // or a "data" that is not an object.
  static bool CardRebuyInfo(const std::string& text, CUserMgr& user);
  // The build-number document into info; false (info untouched) when it is not XML.
  static bool ParseBuildNum(const std::string& text, BuildNumberInfo& info, uint32_t orderDraw);
  // The game list document: the base address and the games of the region (appended).
  static bool ParseGameListXml(const std::string& text, int32_t regionCode, std::string& baseUrl,
                               std::vector<GameInfo>& games);

  // Writes {"evn":"userinfo", ...} with the compact JSON writer: "token", "userid",
  // "username", "picbaseurl", "basepath", each only when non-empty / non-zero.
  // True when the written text is not empty.
  static bool MakeUserInfoCommand(std::string& out, const CUserMgr& user, const std::string& picBaseUrl);
  // The start path of a game from the text of "game_path.json": false only when the text is
  // not JSON; out untouched when the game is not listed.
  static bool ParseGameRegPaths(int32_t gameId, const std::string& text, std::string& out);
  // Stored game lists are not parsed: reads nothing and returns false.
  static bool ParseGameListJson(const std::string& text, STGamePage& page);
};

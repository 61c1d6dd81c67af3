// Secrets and personal details at rest: the one sealed form of every file the client keeps.
//
// A sealed text is "dpapi:" followed by the Base64 of the data-protection blob of the plain
// text (CryptProtectData: bound to the current user; here the per-user key file below the
// machine root). A text without that prefix is an older plain one, read as it stands.
//
//   root["mobile_num"] = SealText(WideToUtf8(mobile));       // never the clear text
//   std::string mobile = OpenSealedText(JsonToString(root["mobile_num"]));
//
// Thread-safety: any thread; no state.
#pragma once
#include <json/json.h>

#include <initializer_list>
#include <string>

// The sealed form of plain; "" for "" and when sealing fails (a value is lost, never stored in
// the clear).
std::string SealText(const std::string& plain);
bool IsSealedText(const std::string& stored);
// The plain text of a stored value: a sealed one opened ("" when it cannot be), a plain one
// as it stands.
std::string OpenSealedText(const std::string& stored);
// Seals, in place, every member of `object` named in `names` that holds a non-empty plain
// text; true when one was changed.
bool SealJsonMembers(Json::Value& object, std::initializer_list<const char*> names);
// Rewrites, in place, every text in `value` (members and elements, at any depth) that is not
// valid UTF-8 from code page 936 to UTF-8; true when one was changed.
bool JsonTextsToUtf8(Json::Value& value);

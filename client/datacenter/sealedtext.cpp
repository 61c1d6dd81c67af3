#include "datacenter/sealedtext.h"

#include <openssl/crypto.h>
#include <windows.h>

#include <cstring>

#include "base/string_util.h"
#include "datacenter/cprotohelper.h"

namespace {

const char kSealedPrefix[] = "dpapi:";
constexpr size_t kPrefixLength = sizeof(kSealedPrefix) - 1;

}  // namespace

std::string SealText(const std::string& plain) {
  if (plain.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"kestrun", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::string();
  }
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  std::string text;
  CProtoHelper::Base64Encode(blob, text);
  return kSealedPrefix + text;
}

bool IsSealedText(const std::string& stored) { return stored.compare(0, kPrefixLength, kSealedPrefix) == 0; }

std::string OpenSealedText(const std::string& stored) {
  if (!IsSealedText(stored)) return stored;
  std::string blob;
  if (!CProtoHelper::Base64Decode(stored.substr(kPrefixLength), blob)) return std::string();
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::string();
  }
  std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
  OPENSSL_cleanse(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

bool SealJsonMembers(Json::Value& object, std::initializer_list<const char*> names) {
  if (!object.isObject()) return false;
  bool changed = false;
  for (const char* name : names) {
    const Json::Value* member = object.find(name, name + strlen(name));
    if (member == nullptr || !member->isString()) continue;
    const std::string text = member->asString();
    if (text.empty() || IsSealedText(text)) continue;
    object[name] = SealText(text);
    changed = true;
  }
  return changed;
}

bool JsonTextsToUtf8(Json::Value& value) {
  bool changed = false;
  if (value.isString()) {
    const std::string text = value.asString();
    if (!IsUtf8Text(text)) {
      value = WideToUtf8(GbkToWide(text));
      changed = true;
    }
  } else if (value.isObject() || value.isArray()) {
    for (Json::Value& member : value) changed = JsonTextsToUtf8(member) || changed;
  }
  return changed;
}

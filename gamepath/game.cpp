#include "game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "base/string_util.h"
#include "win32/crtfile.h"
#include "win32/paths.h"

const char kGamePathFile[] = "game_path.json";

namespace {

// The executable's folder, with its trailing separator, joined with `name`.
std::wstring PathNextToExe(const std::string& name) {
  wchar_t module[MAX_PATH * 4] = {};
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
  std::wstring path(module, length);
  size_t slash = path.find_last_of(L"\\/");
  path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  return path + Utf8ToWide(name);
}

bool IsRegularFile(const std::string& linux_path) {
  struct stat st;
  return stat(linux_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int32_t ClampToInt32(long double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<long double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<long double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);  // truncates toward zero
}

// A text member of "info", trimmed and made wide; empty when missing or not a string.
std::wstring ReadInfoText(const Json::Value& element, const char* key) {
  if (!element.isObject()) return std::wstring();
  const Json::Value* info = element.find("info", "info" + 4);
  if (!info || !info->isObject()) return std::wstring();
  const Json::Value* text = info->find(key, key + std::char_traits<char>::length(key));
  if (!text || !text->isString()) return std::wstring();
  return Utf8ToWide(TrimString(text->asString()));
}

void AppendEscaped(const std::string& text, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void AppendCompact(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue: *out += "null"; break;
    case Json::booleanValue: *out += value.asBool() ? "true" : "false"; break;
    case Json::intValue: *out += std::to_string(value.asLargestInt()); break;
    case Json::uintValue: *out += std::to_string(value.asLargestUInt()); break;
    case Json::realValue: {
      double d = value.asDouble();
      if (!std::isfinite(d)) {  // the reader never makes these; keep the output valid JSON
        *out += "null";
        break;
      }
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), d);  // shortest round trip
      std::string text(buffer, result.ptr);
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";  // stays a real
      *out += text;
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      AppendEscaped(begin ? std::string(begin, end) : std::string(), out);
      break;
    }
    case Json::arrayValue: {
      out->push_back('[');
      bool first = true;
      for (auto it = value.begin(), end = value.end(); it != end; ++it) {  // in index order
        if (!first) out->push_back(',');
        first = false;
        AppendCompact(*it, out);
      }
      out->push_back(']');
      break;
    }
    case Json::objectValue: {
      // The reader keeps members in a map ordered by the bytes of their names (shorter first
      // on a common prefix), which is the order the file is written in.
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(), end = value.end(); it != end; ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        AppendEscaped(std::string(name, name_end), out);
        out->push_back(':');
        AppendCompact(*it, out);
      }
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

bool ParseGamePathJson(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const std::exception&) {  // e.g. nesting deeper than the reader's stack limit
    *root = Json::Value();
    return false;
  }
}

int32_t ReadGameId(const Json::Value& element) {
  if (!element.isObject()) return 0;
  const Json::Value* id = element.find("game_id", "game_id" + 7);
  if (!id) return 0;
  switch (id->type()) {
    case Json::intValue: return ClampToInt32(static_cast<long double>(id->asLargestInt()));
    case Json::uintValue: return ClampToInt32(static_cast<long double>(id->asLargestUInt()));
    case Json::realValue: return ClampToInt32(static_cast<long double>(id->asDouble()));
    case Json::stringValue: {
      std::string text = id->asString();
      const char* p = text.c_str();
      while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
      bool negative = false;
      if (*p == '+' || *p == '-') negative = *p++ == '-';
      long double value = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        if (value < 1e12L) value = value * 10 + (*p - '0');  // beyond this it clamps anyway
      }
      return ClampToInt32(negative ? -value : value);
    }
    default: return 0;
  }
}

std::string WriteCompactJson(const Json::Value& value) {
  std::string out;
  AppendCompact(value, &out);
  return out;
}

std::mutex& GamePathFileLock() {
  static auto* lock = new std::mutex;  // never destroyed: the watcher may hold it at exit
  return *lock;
}

std::vector<Game>& GlobalGameList() {
  static auto* list = new std::vector<Game>;
  return *list;
}

bool ReadFileNextToExe(const std::string& name, std::string* content) {
  std::wstring path = PathNextToExe(name);
  if (!IsRegularFile(win32::MapPath(path))) return false;
  return win32::ReadTextFile(path, content);
}

bool WriteFileNextToExe(const std::string& name, const std::string& text) {
  if (text.empty()) return false;
  std::string target = win32::MapPath(PathNextToExe(name));
  std::string bytes = win32::TextModeEncode(text);
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // never create it

  size_t slash = target.rfind('/');
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + "." +
                     std::to_string(getpid()) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) {
    // The folder takes no new file: rewrite in place, as the file itself is writable.
    fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes);
    return close(fd) == 0 && ok;
  }
  bool ok = WriteAll(fd, bytes);
  ok = close(fd) == 0 && ok;
  // The file may have been deleted while we wrote: then it stays deleted.
  if (ok && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      rename(temp.c_str(), target.c_str()) == 0) {
    return true;
  }
  unlink(temp.c_str());
  return false;
}

bool LoadGamePathList() {
  std::vector<Game>& list = GlobalGameList();
  list.clear();
  std::string content;
  if (!ReadFileNextToExe(kGamePathFile, &content)) return false;
  Json::Value root;
  if (!ParseGamePathJson(content, &root) || !root.isArray()) return false;
  for (const Json::Value& element : root) {
    if (!element.isObject()) continue;  // not a game entry; left as it is in the file
    Game game;
    game.game_id = ReadGameId(element);
    game.reg_name = ReadInfoText(element, "reg_name");
    game.reg_loaclpath = ReadInfoText(element, "reg_loaclpath");
    game.reg_relativepath = ReadInfoText(element, "reg_relativepath");
    game.game_plate = ReadInfoText(element, "game_plate");
    list.push_back(std::move(game));
  }
  return true;
}

namespace {

// The document as last parsed or written, with the text it stands for. A rewrite whose file
// still holds exactly that text starts from this document instead of parsing the file again:
// the result is the same, and a search that finds hundreds of games in a large file stays fast.
struct ParsedFileCache {
  std::mutex lock;
  std::wstring path;
  std::string text;
  Json::Value root;
};

ParsedFileCache& FileCache() {
  static auto* cache = new ParsedFileCache;
  return *cache;
}

}  // namespace

bool Game::SaveGamePath() const {
  std::string content;
  if (!ReadFileNextToExe(kGamePathFile, &content)) return false;
  ParsedFileCache& cache = FileCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  std::wstring path = PathNextToExe(kGamePathFile);
  if (cache.path != path || cache.text != content) {
    cache.path.clear();
    Json::Value parsed;
    if (!ParseGamePathJson(content, &parsed) || !parsed.isArray()) return false;
    cache.root = std::move(parsed);
    cache.path = path;
    cache.text = std::move(content);
  }
  Json::Value& root = cache.root;
  for (Json::Value& element : root) {
    if (!element.isObject() || ReadGameId(element) != game_id) continue;
    Json::Value& info = element["info"];
    if (info.isNull()) info = Json::Value(Json::objectValue);
    if (!info.isObject()) continue;  // an "info" of another shape is kept as it is
    info["reg_name"] = WideToUtf8(reg_name);
    info["reg_loaclpath"] = WideToUtf8(reg_loaclpath);
    info["reg_relativepath"] = WideToUtf8(reg_relativepath);
  }
  std::string text = WriteCompactJson(root) + "\n";
  if (!WriteFileNextToExe(kGamePathFile, text)) {
    cache.path.clear();  // the file did not take the change: the document no longer matches it
    return false;
  }
  cache.text = std::move(text);  // what reading the file back in text mode gives
  return true;
}

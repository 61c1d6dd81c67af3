#include "game.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <json/reader.h>

#include "base/string_util.h"
#include "win32/crtfile.h"
#include "win32/debug.h"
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

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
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

void AppendEscaped(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        *out += "\\u00";
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(text.data() + plain, text.size() - plain);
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
      AppendEscaped(begin ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view(), out);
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
        AppendEscaped(std::string_view(name, static_cast<size_t>(name_end - name)), out);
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
  // The reader takes a NUL for the end of its input and would drop what follows.
  if (text.find('\0') != std::string::npos) return false;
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
  static auto* lock = new std::mutex;  // never destroyed: the process may end holding it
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

namespace {

// ---- Reading the file whole ----

// The digest of a text as a text-mode read gives it: a 64-bit hash of its bytes, taken eight at
// a time whatever pieces they come in, and its size. A rewrite compares the file's digest with
// the one of the text its document stands for, so an unchanged file is neither kept in memory
// nor parsed again.
class TextDigest {
 public:
  void Add(std::string_view bytes) {
    size_t i = 0;
    while (pending_size_ && i < bytes.size()) {
      pending_[pending_size_++] = bytes[i++];
      if (pending_size_ == 8) {
        Mix(Load(pending_));
        pending_size_ = 0;
      }
    }
    for (; i + 8 <= bytes.size(); i += 8) Mix(Load(bytes.data() + i));
    while (i < bytes.size()) pending_[pending_size_++] = bytes[i++];
    size_ += bytes.size();
  }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  bool operator==(const TextDigest& other) const {
    return size_ == other.size_ && Value() == other.Value();
  }

 private:
  static uint64_t Load(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }
  static uint64_t Step(uint64_t hash, uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
  }
  void Mix(uint64_t word) { hash_ = Step(hash_, word); }
  uint64_t Value() const {
    char last[8] = {};
    std::memcpy(last, pending_, pending_size_);
    return Step(Step(hash_, Load(last)), size_);
  }

  uint64_t hash_ = 0x84222325CBF29CE4ull;
  uint64_t size_ = 0;
  char pending_[8] = {};
  size_t pending_size_ = 0;
};

// A NUL ends the JSON reader's input and Ctrl-Z a text-mode read: bytes after either would be
// lost by a rewrite, so a file holding one is not a whole JSON document and is left as it is.
bool IsCutByte(unsigned char c) { return c == 0 || c == 0x1A; }

// The file's bytes with CR LF made LF (in place); false when it cannot be read or holds a byte
// that would cut it short.
bool ReadWholeText(const std::string& linux_path, std::string* text) {
  int fd = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string bytes;
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  size_t out = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (IsCutByte(c)) return false;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    bytes[out++] = static_cast<char>(c);
  }
  bytes.resize(out);
  *text = std::move(bytes);
  return true;
}

// The digest of the file's text-mode content, read in chunks; false as ReadWholeText.
bool DigestOfFile(const std::string& linux_path, TextDigest* digest) {
  int fd = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  TextDigest d;
  bool pending_cr = false;  // a CR ended the last chunk: it goes only if no LF follows
  static thread_local char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && (std::memchr(chunk, 0, static_cast<size_t>(n)) ||
                            std::memchr(chunk, 0x1A, static_cast<size_t>(n))))) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    const char* p = chunk;
    const char* end = chunk + n;
    if (pending_cr) {
      pending_cr = false;
      if (*p != '\n') d.Add('\r');
    }
    while (p < end) {
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
      if (!cr) {
        d.Add(std::string_view(p, static_cast<size_t>(end - p)));
        break;
      }
      d.Add(std::string_view(p, static_cast<size_t>(cr - p)));
      if (cr + 1 == end) {
        pending_cr = true;
      } else if (cr[1] != '\n') {
        d.Add('\r');
      }
      p = cr + 1;
    }
  }
  close(fd);
  if (pending_cr) d.Add('\r');
  *digest = d;
  return true;
}

// ---- The document, element by element ----

// One JSON reader for many small documents, with the file's reading settings.
class JsonRangeReader {
 public:
  JsonRangeReader() {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    reader_.reset(builder.newCharReader());
  }
  bool Parse(std::string_view text, Json::Value* value) {
    if (text.find('\0') != std::string_view::npos) return false;  // the reader would stop there
    std::string errors;
    try {
      return reader_->parse(text.data(), text.data() + text.size(), value, &errors);
    } catch (const std::exception&) {  // e.g. nesting deeper than the reader's stack limit
      *value = Json::Value();
      return false;
    }
  }

 private:
  std::unique_ptr<Json::CharReader> reader_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips a comment starting at text[*pos] ('/' followed by '/' or '*'); false when unterminated.
bool SkipComment(std::string_view text, size_t* pos) {
  size_t p = *pos;
  if (text[p + 1] == '/') {
    while (p < text.size() && text[p] != '\n' && text[p] != '\r') ++p;
  } else {
    size_t close = text.find("*/", p + 2);
    if (close == std::string_view::npos) return false;
    p = close + 2;
  }
  *pos = p;
  return true;
}

bool AtComment(std::string_view text, size_t pos) {
  return text[pos] == '/' && pos + 1 < text.size() && (text[pos + 1] == '/' || text[pos + 1] == '*');
}

bool SkipSpacesAndComments(std::string_view text, size_t* pos) {
  while (*pos < text.size()) {
    if (IsJsonSpace(text[*pos])) {
      ++*pos;
    } else if (AtComment(text, *pos)) {
      if (!SkipComment(text, pos)) return false;
    } else {
      break;
    }
  }
  return true;
}

// Splits the text of a top-level array into the texts of its elements and parses each alone,
// which needs a fraction of the memory of the whole document's tree. It accepts exactly what
// ParseGamePathJson accepts with an array at the top (comments, a byte order mark, a trailing
// comma); false for anything else, including a valid document that is not an array.
bool ForEachArrayElement(std::string_view text,
                         const std::function<bool(const Json::Value& element)>& visit) {
  JsonRangeReader reader;
  size_t pos = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  if (!SkipSpacesAndComments(text, &pos) || pos >= text.size() || text[pos] != '[') return false;
  ++pos;
  for (;;) {
    // Only white space may stand between a separator and the closing bracket (a comment there
    // is an error to the reader, as is an empty element).
    while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    if (text[pos] == ']') {  // an empty array, or a trailing comma
      ++pos;
      break;
    }
    size_t start = pos;
    int depth = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '"') {
        for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
          if (text[pos] == '\\') ++pos;
        }
        if (pos >= text.size()) return false;
      } else if (AtComment(text, pos)) {
        if (!SkipComment(text, &pos)) return false;
        continue;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++pos;
    }
    if (pos >= text.size()) return false;
    // The reader skips a byte order mark at the start of what it reads; only the document's
    // own start may have one.
    if (text.substr(start, 3) == "\xEF\xBB\xBF") return false;
    Json::Value element;
    if (!reader.Parse(text.substr(start, pos - start), &element)) return false;
    if (!visit(element)) return false;
    if (text[pos] == ']') {
      ++pos;
      break;
    }
    if (text[pos] != ',') return false;  // a '}' closing nothing
    ++pos;
  }
  return SkipSpacesAndComments(text, &pos) && pos == text.size();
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

Game GameOfElement(const Json::Value& element) {
  Game game;
  game.game_id = ReadGameId(element);
  game.reg_name = ReadInfoText(element, "reg_name");
  game.reg_loaclpath = ReadInfoText(element, "reg_loaclpath");
  game.reg_relativepath = ReadInfoText(element, "reg_relativepath");
  game.game_plate = ReadInfoText(element, "game_plate");
  return game;
}

// The file's document as the compact texts of its elements, which is what a rewrite writes.
// Changed elements are kept beside the others; the ids index the elements that are objects.
struct GamePathDocument {
  std::string linux_path;  // the file it stands for; empty: none
  TextDigest digest;       // of the text it was read from or last written as
  std::string elements;    // the compact text of every element, one after another
  std::vector<size_t> ends;  // end of element i in `elements`
  std::vector<std::pair<int32_t, uint32_t>> ids;  // (game_id, element index), sorted
  std::vector<std::pair<uint32_t, std::string>> changed;  // (element index, text), sorted

  std::string_view Element(uint32_t index) const {
    auto it = std::lower_bound(changed.begin(), changed.end(), index,
                               [](const auto& entry, uint32_t i) { return entry.first < i; });
    if (it != changed.end() && it->first == index) return it->second;
    size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(elements).substr(begin, ends[index] - begin);
  }
  void SetElement(uint32_t index, std::string text) {
    auto it = std::lower_bound(changed.begin(), changed.end(), index,
                               [](const auto& entry, uint32_t i) { return entry.first < i; });
    if (it != changed.end() && it->first == index) {
      it->second = std::move(text);
    } else {
      changed.insert(it, {index, std::move(text)});
    }
  }
};

// Builds the document of a file's text; its games too when `games` is given.
bool BuildDocument(std::string_view text, GamePathDocument* doc, std::vector<Game>* games) {
  GamePathDocument built;
  built.elements.reserve(text.size());  // the compact form is rarely longer than the file
  bool ok = ForEachArrayElement(text, [&](const Json::Value& element) {
    uint32_t index = static_cast<uint32_t>(built.ends.size());
    if (element.isObject()) {
      built.ids.emplace_back(ReadGameId(element), index);
      if (games) games->push_back(GameOfElement(element));
    }
    AppendCompact(element, &built.elements);
    built.ends.push_back(built.elements.size());
    return built.ends.size() < std::numeric_limits<uint32_t>::max();
  });
  if (!ok) return false;
  std::stable_sort(built.ids.begin(), built.ids.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  built.elements.shrink_to_fit();
  *doc = std::move(built);
  return true;
}

// A member of "info" set to a record's text. When the member's text as read (trimmed) is the
// record's text already, the member keeps its own bytes: text that is not UTF-8 survives a
// rewrite instead of turning into replacement characters.
void SetInfoText(Json::Value* info, const char* key, const std::wstring& text) {
  const Json::Value* old = info->find(key, key + std::char_traits<char>::length(key));
  if (old && old->isString()) {
    std::string trimmed = TrimString(old->asString());
    if (Utf8ToWide(trimmed) == text) {
      (*info)[key] = trimmed;
      return;
    }
  }
  (*info)[key] = WideToUtf8(text);
}

struct SavedTexts {
  int32_t game_id;
  std::wstring reg_name, reg_loaclpath, reg_relativepath;
};

void ApplyRecord(GamePathDocument* doc, const SavedTexts& record, JsonRangeReader* reader) {
  auto range = std::equal_range(doc->ids.begin(), doc->ids.end(), std::make_pair(record.game_id, 0u),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) {
    Json::Value element;
    if (!reader->Parse(doc->Element(it->second), &element) || !element.isObject()) continue;
    Json::Value& info = element["info"];
    if (info.isNull()) info = Json::Value(Json::objectValue);
    if (!info.isObject()) continue;  // an "info" of another shape is kept as it is
    SetInfoText(&info, "reg_name", record.reg_name);
    SetInfoText(&info, "reg_loaclpath", record.reg_loaclpath);
    SetInfoText(&info, "reg_relativepath", record.reg_relativepath);
    std::string text;
    AppendCompact(element, &text);
    doc->SetElement(it->second, std::move(text));
  }
}

// ---- Replacing the file ----

// Buffered writes to a file descriptor.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buffer_.reserve(kSize); }
  void Put(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kSize) Drain();
    if (bytes.size() >= kSize) {
      ok_ = ok_ && WriteAll(fd_, bytes.data(), bytes.size());
    } else {
      buffer_.append(bytes);
    }
  }
  bool Finish() {
    Drain();
    return ok_;
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  void Drain() {
    ok_ = ok_ && WriteAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  int fd_;
  bool ok_ = true;
  std::string buffer_;
};

std::atomic<uint64_t> g_file_writes{0};

// Replaces the content of an existing file with what `write` puts into a descriptor. A link is
// followed: the file it points at gets the new content and the link stays. The new content goes
// to a temporary file in the same folder, renamed over the old one, so a reader never meets a
// half-written file. Never creates the file; a read-only file is left as it is (as Windows
// refuses to replace it), and so is anything that is not a regular file.
bool ReplaceFile(const std::string& linux_path, const std::function<bool(int fd)>& write) {
  char resolved[PATH_MAX];
  if (!realpath(linux_path.c_str(), resolved)) return false;
  std::string target = resolved;
  struct stat st;
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0222) == 0) {
    OutputDebugStringW((L"Orrikel: " + Utf8ToWide(linux_path) + L" is read-only; not rewritten\n").c_str());
    return false;
  }
  size_t slash = target.rfind('/');
  std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + "." +
                     std::to_string(getpid()) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) {
    // The folder takes no new file: rewrite in place, as the file itself is writable.
    fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd);
    ok = close(fd) == 0 && ok;
    if (ok) ++g_file_writes;
    return ok;
  }
  // The replacement keeps the old file's mode and, where allowed, its owner.
  fchmod(fd, st.st_mode & 07777);
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Not allowed for an ordinary user, whose new file is then owned by them.
  }
  bool ok = write(fd);
  ok = close(fd) == 0 && ok;
  // The file may have been deleted while we wrote: then it stays deleted.
  if (ok && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      rename(temp.c_str(), target.c_str()) == 0) {
    ++g_file_writes;
    return true;
  }
  unlink(temp.c_str());
  return false;
}

// ---- The document of the file and the saves waiting for it ----

struct SaveState {
  GamePathDocument doc;
  std::vector<SavedTexts> queued;  // saves not written yet, in order
  uint64_t saves = 0;              // saves queued since the start
  uint64_t next_write_at = 1;      // the count of saves at which the queue is written next
};

SaveState& State() {  // guarded by GamePathFileLock()
  static auto* state = new SaveState;
  return *state;
}

// Writes `records` (in order) into the file as it is now (GamePathFileLock() held).
bool WriteRecordsLocked(const std::vector<SavedTexts>& records) {
  SaveState& state = State();
  GamePathDocument& doc = state.doc;
  std::string linux_path = win32::MapPath(PathNextToExe(kGamePathFile));
  if (!IsRegularFile(linux_path)) return false;  // never created again
  TextDigest now;
  if (!DigestOfFile(linux_path, &now)) {
    doc.linux_path.clear();
    return false;
  }
  if (doc.linux_path != linux_path || !(doc.digest == now)) {
    // Someone else wrote the file (or it was never read): start from what it holds now.
    doc.linux_path.clear();
    std::string text;
    GamePathDocument fresh;
    if (!ReadWholeText(linux_path, &text) || !BuildDocument(text, &fresh, nullptr)) return false;
    doc = std::move(fresh);
  }
  JsonRangeReader reader;
  for (const SavedTexts& record : records) ApplyRecord(&doc, record, &reader);

  TextDigest written;  // what a text-mode read of the new file gives
  bool ok = ReplaceFile(linux_path, [&](int fd) {
    FdWriter out(fd);
    auto put = [&](std::string_view bytes) {
      written.Add(bytes);
      out.Put(bytes);
    };
    put("[");
    for (uint32_t i = 0; i < doc.ends.size(); ++i) {
      if (i) put(",");
      put(doc.Element(i));
    }
    put("]");
    // The compact text holds no line break of its own: only the last one becomes CR LF.
    written.Add('\n');
    out.Put("\r\n");
    return out.Finish();
  });
  if (!ok) {
    doc.linux_path.clear();  // the document no longer matches the file
    return false;
  }
  doc.linux_path = linux_path;
  doc.digest = written;
  return true;
}

SavedTexts TextsOf(const Game& game) {
  return {game.game_id, game.reg_name, game.reg_loaclpath, game.reg_relativepath};
}

bool FlushLocked() {
  SaveState& state = State();
  if (state.queued.empty()) return true;
  std::vector<SavedTexts> records;
  records.swap(state.queued);
  return WriteRecordsLocked(records);
}

}  // namespace

bool WriteFileNextToExe(const std::string& name, const std::string& text) {
  if (text.empty()) return false;
  std::string bytes = win32::TextModeEncode(text);
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  return ReplaceFile(win32::MapPath(PathNextToExe(name)),
                     [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
}

bool LoadGamePathList() {
  std::vector<Game>& list = GlobalGameList();
  list.clear();
  std::string linux_path = win32::MapPath(PathNextToExe(kGamePathFile));
  std::string text;
  if (!IsRegularFile(linux_path) || !ReadWholeText(linux_path, &text)) return false;
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  GamePathDocument doc;
  std::vector<Game> games;
  if (!BuildDocument(text, &doc, &games)) return false;
  // The first rewrite starts from this document while the file still holds this text.
  doc.digest.Add(text);
  doc.linux_path = linux_path;
  SaveState& state = State();
  state.doc = std::move(doc);
  state.queued.clear();  // a new run: its first find is written at once again
  state.saves = 0;
  state.next_write_at = 1;
  list = std::move(games);
  return true;
}

bool Game::SaveGamePath() const {
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  SaveState& state = State();
  // Saves queued earlier go first, so the file ends as if each had been written at once.
  std::vector<SavedTexts> records;
  records.swap(state.queued);
  records.push_back(TextsOf(*this));
  return WriteRecordsLocked(records);
}

void QueueGamePathSave(const Game& game) {
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  SaveState& state = State();
  state.queued.push_back(TextsOf(game));
  if (++state.saves >= state.next_write_at) {
    state.next_write_at = state.saves * 2;
    FlushLocked();
  }
}

bool FlushGamePathSaves() {
  std::lock_guard<std::mutex> guard(GamePathFileLock());
  return FlushLocked();
}

void FlushGamePathSavesAndHold() {
  GamePathFileLock().lock();
  FlushLocked();
}

uint64_t GamePathFileWrites() { return g_file_writes.load(); }

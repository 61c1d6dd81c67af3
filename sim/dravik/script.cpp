#include "script.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace dravik {
namespace {

struct ScriptState {
  std::mutex mutex;
  bool read = false;  // a Load happened (explicitly or at first use)
  std::unique_ptr<Json::Value> root;
  std::string text;  // the file as read, for Source
  std::string error;
};

ScriptState& State() {
  static ScriptState state;
  return state;
}

void LoadLocked(ScriptState& state, const std::string& given) {
  state.read = true;
  state.root.reset();
  state.error.clear();
  std::string path = given;
  if (path.empty()) {
    const char* env = std::getenv("KESTRUN_DRAVIK_SCRIPT");
    if (env == nullptr || *env == '\0') return;
    path = env;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    state.error = "cannot read " + path;
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto root = std::make_unique<Json::Value>();
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), root.get(), &errors)) {
    state.error = path + ": " + errors;
    return;
  }
  if (!root->isObject()) {
    state.error = path + ": not a JSON object";
    return;
  }
  state.root = std::move(root);
  state.text = std::move(body);
}

}  // namespace

bool Script::Load(const std::string& path) {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  LoadLocked(state, path);
  return state.root != nullptr;
}

void Script::Clear() {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.read = true;
  state.root.reset();
  state.error.clear();
}

bool Script::Active() {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.read) LoadLocked(state, std::string());
  return state.root != nullptr;
}

Json::Value Script::Area(const std::string& area) {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.read) LoadLocked(state, std::string());
  if (state.root == nullptr || !state.root->isMember(area)) return Json::Value();
  return (*state.root)[area];
}

std::string Script::Source(const Json::Value& value) {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  ptrdiff_t start = value.getOffsetStart(), limit = value.getOffsetLimit();
  if (state.root == nullptr || start < 0 || limit < start || static_cast<size_t>(limit) > state.text.size()) return "";
  return state.text.substr(static_cast<size_t>(start), static_cast<size_t>(limit - start));
}

std::string Script::Error() {
  ScriptState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.error;
}

}  // namespace dravik

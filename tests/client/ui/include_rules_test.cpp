// The client's folders as floors, read from the sources: which files may include the main
// window's header, and which folder may include which (acc/ and web/ below ui/, web/ may use
// acc/ and never the reverse, the lower floors none of the three), so that a pane can be built
// and tested without the main window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kClient = fs::path(KESTRUN_SOURCE_DIR) / "client";

struct Include {
  std::string from;    // "acc/ccurrentaccpane.cpp", "main.cpp"
  std::string target;  // "ui/cmainframehost.h": only a header of a client folder
};

// Every `#include "folder/file"` of the client's sources that names a file of a client folder
// (the kit's "ui/controls.h" is not one).
std::vector<Include> ClientIncludes() {
  std::vector<Include> out;
  const std::regex line(R"re(^\s*#\s*include\s*"([a-z_]+)/([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(kClient)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string text;
    while (std::getline(in, text)) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      if (!fs::exists(kClient / m[1].str() / m[2].str())) continue;
      out.push_back({fs::relative(entry.path(), kClient).generic_string(), m[1].str() + "/" + m[2].str()});
    }
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

TEST(ClientIncludeRules, TheSourcesAreRead) {
  // A moved tree would make every rule below pass on nothing.
  std::vector<Include> all = ClientIncludes();
  size_t main_header = 0;
  for (const Include& i : all) main_header += i.target == "ui/cmainframehost.h";
  EXPECT_GT(all.size(), 200u);
  EXPECT_GT(main_header, 0u);
}

TEST(ClientIncludeRules, OnlyTheMainWindowsOwnFilesIncludeItsHeader) {
  const std::set<std::string> allowed{"main.cpp", "ui/cuimanager.cpp"};
  for (const Include& i : ClientIncludes()) {
    if (i.target != "ui/cmainframehost.h") continue;
    const bool own = i.from.rfind("ui/cmainframehost", 0) == 0;
    EXPECT_TRUE(own || allowed.count(i.from)) << i.from << " includes the main window's header";
    EXPECT_NE(FolderOf(i.from), "acc") << i.from;
    EXPECT_NE(FolderOf(i.from), "web") << i.from;
  }
}

TEST(ClientIncludeRules, FoldersIncludeOnlyTheFloorsBelowThem) {
  // The folders each one may include besides its own; a folder missing here includes none of
  // acc/, web/, ui/.
  const std::map<std::string, std::set<std::string>> upward{
      {"acc", {}}, {"web", {"acc"}}, {"ui", {"acc", "web"}}, {"", {"acc", "web", "ui"}}};
  const std::set<std::string> upper{"acc", "web", "ui"};
  std::map<std::string, std::set<std::string>> edges;
  for (const Include& i : ClientIncludes()) {
    const std::string from = FolderOf(i.from), to = FolderOf(i.target);
    if (from == to || !upper.count(to)) continue;
    edges[from].insert(to);
    auto rule = upward.find(from);
    const bool ok = rule != upward.end() && rule->second.count(to);
    EXPECT_TRUE(ok) << i.from << " includes " << i.target;
  }
  // And so no circle among the three: walk the folder graph from each one.
  for (const std::string& start : upper) {
    std::set<std::string> seen;
    std::vector<std::string> todo(edges[start].begin(), edges[start].end());
    while (!todo.empty()) {
      std::string f = todo.back();
      todo.pop_back();
      if (!seen.insert(f).second) continue;
      for (const std::string& next : edges[f]) todo.push_back(next);
    }
    EXPECT_FALSE(seen.count(start)) << start << "/ reaches itself through its includes";
  }
}

}  // namespace

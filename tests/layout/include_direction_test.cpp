// Every source file may include only headers of its own folder and of the folders it links.
// The libraries are ordered; an include that points up the order, or sideways into a folder the
// library does not link, fails here with the file, the line and the folder it reached.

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

// Each folder of src/ with the folders it links directly. Reachable folders follow transitively.
const std::map<std::string, std::vector<std::string>>& direct_links() {
  static const std::map<std::string, std::vector<std::string>> links = {
      {"base", {}},
      {"swf", {}},
      {"platform", {"base"}},
      {"platform/gpu", {"platform"}},
      {"platform/desktop", {"platform"}},
      {"model", {"platform"}},
      {"engine/image", {"base"}},
      {"engine/movie", {"engine/image", "swf", "model"}},
      {"engine/timeline", {"engine/movie"}},
      {"engine/render", {"engine/movie"}},
      {"engine/render/cpu", {"engine/render"}},
      {"engine/render/gpu", {"engine/render", "engine/render/cpu", "platform/gpu"}},
      {"engine/media", {"engine/movie", "platform", "model"}},
      {"engine/frame", {"engine/image", "platform", "model"}},
      {"engine/render_engine",
       {"engine/timeline", "engine/render", "engine/render/cpu", "engine/render/gpu", "engine/media"}},
      {"engine/pipeline", {"engine/render_engine", "engine/media", "engine/frame"}},
      {"engine", {"engine/pipeline"}},
      {"service", {"engine"}},
      {"commands", {"service"}},
      {"app_update", {"commands"}},
      {"app", {"app_update", "platform/desktop"}},
  };
  return links;
}

std::set<std::string> reachable(const std::string& folder) {
  std::set<std::string> seen{folder};
  std::vector<std::string> todo{folder};
  while (!todo.empty()) {
    const std::string next = todo.back();
    todo.pop_back();
    const auto it = direct_links().find(next);
    if (it == direct_links().end()) continue;
    for (const std::string& dep : it->second) {
      if (seen.insert(dep).second) todo.push_back(dep);
    }
  }
  // A library may include the interface target's own headers only through a folder it reaches,
  // and "engine" itself holds no headers; base is below everything.
  seen.insert("base");
  return seen;
}

// The longest known folder that holds `relative` (a path under src/).
std::string folder_of(const std::string& relative) {
  std::string best;
  for (const auto& [folder, deps] : direct_links()) {
    if (relative.rfind(folder + "/", 0) == 0 && folder.size() > best.size()) best = folder;
  }
  return best;
}

struct Violation {
  std::string file;
  int line;
  std::string include;
};

std::vector<Violation> check_tree(const fs::path& src) {
  static const std::regex include_line(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<Violation> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string relative = fs::relative(entry.path(), src).generic_string();
    const std::string own = folder_of(relative);
    if (own.empty()) {
      found.push_back({relative, 0, "(file in no known folder)"});
      continue;
    }
    const std::set<std::string> allowed = reachable(own);
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(text, m, include_line)) continue;
      const std::string target = m[1];
      if (target.find('/') == std::string::npos) continue;  // a generated or same-folder header
      const std::string target_folder = folder_of(target);
      if (target_folder.empty()) continue;  // not one of our folders (a library header)
      if (!allowed.contains(target_folder)) found.push_back({relative, number, target});
    }
  }
  return found;
}

TEST(IncludeDirection, EverySourceIncludesOnlyWhatItsLibraryLinks) {
  const fs::path src = fs::path(KESTREL_TEST_SOURCE_DIR).parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  for (const Violation& v : check_tree(src)) {
    ADD_FAILURE() << "src/" << v.file << ":" << v.line << " includes \"" << v.include << "\"";
  }
}

TEST(IncludeDirection, RulesFollowTheLinkOrder) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"engine/render/cpu", "engine/movie", true},  {"engine/render", "engine/render/cpu", false},
      {"engine/movie", "engine/timeline", false},   {"engine/media", "engine/render", false},
      {"engine/frame", "engine/movie", false},      {"engine/pipeline", "engine/frame", true},
      {"model", "engine/movie", false},             {"swf", "base", true},
      {"service", "commands", false},               {"app", "engine/movie", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(reachable(c.from).contains(c.to), c.allowed);
  }
}

}  // namespace

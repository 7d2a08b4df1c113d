// Every source file may include only headers of its own folder and of the folders it links.
// The libraries are ordered; an include that points up the order, or sideways into a folder the
// library does not link, fails here with the file, the line and the folder it reached. The links
// are the ones the build uses: both read the one layer graph that CMake passes in.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The layer graph the libraries are linked by: each folder of src/ with the folders it links
// directly, one line each ("folder: link link ..."; a '#' starts a comment). Reachable folders
// follow transitively.
struct LayerGraph {
  std::map<std::string, std::vector<std::string>> links;
  std::string error;  // why the list could not be read; empty when it was
};

LayerGraph read_layers(const fs::path& file) {
  LayerGraph graph;
  std::ifstream in(file);
  if (!in) {
    graph.error = "cannot read " + file.string();
    return graph;
  }
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    text = text.substr(0, text.find('#'));
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    const std::size_t colon = text.find(':');
    std::istringstream names(text.substr(0, colon));
    std::string folder, extra;
    names >> folder >> extra;
    if (colon == std::string::npos || folder.empty() || !extra.empty()) {
      graph.error = fmt::format("{}:{}: not \"folder: the folders it links\"", file.string(), number);
      return graph;
    }
    std::istringstream words(text.substr(colon + 1));
    std::vector<std::string> links{std::istream_iterator<std::string>(words), {}};
    if (!graph.links.emplace(folder, std::move(links)).second) {
      graph.error = fmt::format("{}:{}: {} is listed twice", file.string(), number, folder);
      return graph;
    }
  }
  return graph;
}

const LayerGraph& layers() {
  static const LayerGraph graph = read_layers(KESTREL_LAYERS_FILE);
  return graph;
}

const std::map<std::string, std::vector<std::string>>& direct_links() { return layers().links; }

fs::path src_folder() { return fs::path(KESTREL_TEST_SOURCE_DIR).parent_path() / "src"; }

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
  ASSERT_EQ(layers().error, "");
  const fs::path src = src_folder();
  ASSERT_TRUE(fs::is_directory(src)) << src;
  for (const Violation& v : check_tree(src)) {
    ADD_FAILURE() << "src/" << v.file << ":" << v.line << " includes \"" << v.include << "\"";
  }
}

TEST(IncludeDirection, RulesFollowTheLinkOrder) {
  ASSERT_EQ(layers().error, "");
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"engine/render/cpu", "engine/movie", true},
      {"engine/render", "engine/render/cpu", false},
      {"engine/movie", "engine/timeline", false},
      {"engine/media", "engine/render", false},
      {"engine/frame", "engine/movie", false},
      {"engine/pipeline", "engine/frame", true},
      {"model", "engine/movie", false},
      {"swf", "base", true},
      {"service", "commands", false},
      {"app", "engine/movie", true},
      {"app_update", "commands", false},
      {"app_update", "model", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(reachable(c.from).contains(c.to), c.allowed);
  }
}

// Every folder of src/ with a CMakeLists.txt of its own is a library with a line in the layer
// graph, and every line names such a folder: a folder renamed or removed leaves no stale line.
TEST(IncludeDirection, TheLayerGraphListsEveryLibraryFolder) {
  ASSERT_EQ(layers().error, "");
  const fs::path src = src_folder();
  std::set<std::string> libraries;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file() && entry.path().filename() == "CMakeLists.txt") {
      libraries.insert(fs::relative(entry.path().parent_path(), src).generic_string());
    }
  }
  ASSERT_FALSE(libraries.empty()) << src;
  for (const std::string& folder : libraries) {
    if (!direct_links().contains(folder)) ADD_FAILURE() << "src/" << folder << " is not in the layer graph";
  }
  for (const auto& [folder, links] : direct_links()) {
    if (!libraries.contains(folder)) ADD_FAILURE() << "the layer graph lists src/" << folder << ", no library folder";
  }
}

}  // namespace

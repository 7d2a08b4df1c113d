#include "commands/folder_scan.h"

#include "base/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

// The identity of the folder a path leads to (links followed), or none when it cannot be read.
std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

bool has_swf_extension(const fs::path& path) {
  std::string ext = utf8_lossy(path.extension().native());
  if (ext.empty()) return false;
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".swf";
}

}  // namespace

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status scan_swf_folder(const fs::path& folder, std::vector<fs::path>& found) {
  std::set<FolderId> visited;
  if (auto id = folder_id(folder)) visited.insert(*id);
  // One open listing per level, walked depth first; an explicit stack keeps a deep tree off the
  // call stack.
  std::vector<fs::directory_iterator> levels;
  std::error_code ec;
  levels.emplace_back(folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  while (!levels.empty()) {
    fs::directory_iterator& it = levels.back();
    if (it == fs::directory_iterator()) {
      levels.pop_back();
      continue;
    }
    const fs::path path = it->path();
    it.increment(ec);
    if (ec) return std::unexpected(AppError::io(ec));
    if (is_existing_folder(path)) {
      const std::optional<FolderId> id = folder_id(path);
      if (id && !visited.insert(*id).second) continue;
      fs::directory_iterator sub(path, ec);
      if (ec) return std::unexpected(AppError::io(ec));
      levels.push_back(std::move(sub));
    } else if (has_swf_extension(path)) {
      found.push_back(path);
    }
  }
  return {};
}

}  // namespace kestrel

#include "platform/folders.h"

#include "base/file_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

// user-dirs.dirs holds a handful of short lines; anything larger is not that file.
constexpr std::uint64_t kMaxUserDirsBytes = 1024 * 1024;

// Only absolute values count: the XDG conventions tell to ignore relative ones.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / fallback_under_home;
  return std::nullopt;
}

// The value of one entry of user-dirs.dirs: a double-quoted shell word that starts with "$HOME/"
// or "/", backslash escapes allowed.
std::optional<fs::path> parse_user_dir_value(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.remove_suffix(1);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  constexpr std::string_view kHome = "$HOME";
  if (text.starts_with(kHome) && (text.size() == kHome.size() || text[kHome.size()] == '/')) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string rest = text.substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? *home : *home / rest;
  }
  if (text.starts_with('/')) return fs::path(text);
  return std::nullopt;
}

std::optional<fs::path> user_dir(std::string_view key) {
  auto config = roaming_app_data_dir();
  if (!config) return std::nullopt;
  // A FIFO or device in its place would hold up start-up, which looks up these folders.
  auto bytes = read_regular_file(*config / "user-dirs.dirs", kMaxUserDirsBytes);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::optional<fs::path> found;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view rest = text.substr(start, end - start);
    start = end + 1;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '#') continue;
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    // A later line overrides an earlier one, as the shell that reads this file would do.
    found = parse_user_dir_value(rest.substr(key.size() + 1));
  }
  return found;
}

}  // namespace

std::optional<fs::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> home_dir() { return absolute_env("HOME"); }

std::optional<fs::path> named_user_dir(UserDir dir) {
  return user_dir(dir == UserDir::Videos ? "XDG_VIDEOS_DIR" : "XDG_DOCUMENTS_DIR");
}

std::optional<fs::path> user_dir_or_home(std::initializer_list<UserDir> dirs) {
  for (UserDir dir : dirs)
    if (auto named = named_user_dir(dir)) return named;
  return home_dir();
}

}  // namespace kestrel::platform

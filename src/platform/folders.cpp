#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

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
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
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

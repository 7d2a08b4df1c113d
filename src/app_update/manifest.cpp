#include "app_update/manifest.h"

#include "app_update/version.h"
#include "base/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrel::app_update {

namespace {

constexpr std::string_view kProductKeys[] = {"TarnwickSWFConverter", "Tarnwick SWF Converter", "Kestrel", "kestrel",
                                             "Morvenly Kestrel"};

// The later of two candidates: a greater version wins, and of equal versions the later one.
void keep_newest(std::optional<ManifestRelease>& best, std::optional<Version>& best_version,
                 std::string_view installer_name) {
  auto version_text = parse_installer_version(installer_name);
  if (!version_text) return;
  Version v = *parse_version(*version_text);
  if (best_version && v < *best_version) return;
  best_version = v;
  best = ManifestRelease{std::move(*version_text), std::string(installer_name)};
}

std::optional<ManifestRelease> lookup_product_keys(const nlohmann::json& object) {
  for (std::string_view key : kProductKeys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (auto version = parse_installer_version(value)) return ManifestRelease{std::move(*version), value};
    if (is_clean_version_text(value)) {
      return ManifestRelease{value, fmt::format("TarnwickSWFConverter_Setup_{}.exe", value)};
    }
  }
  return std::nullopt;
}

std::optional<ManifestRelease> scan_installer_list(const nlohmann::json& list) {
  std::optional<ManifestRelease> best;
  std::optional<Version> best_version;
  for (const auto& element : list) {
    if (element.is_string()) keep_newest(best, best_version, element.get_ref<const std::string&>());
  }
  return best;
}

// Each line must be an installer file name as a whole (after trimming); anything else on the
// line keeps it from counting.
std::optional<ManifestRelease> scan_lines(std::string_view text) {
  std::optional<ManifestRelease> best;
  std::optional<Version> best_version;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, end));
    if (!line.empty()) keep_newest(best, best_version, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return best;
}

}  // namespace

std::optional<ManifestRelease> find_release(std::string_view manifest_text) {
  std::string_view text = trim_white_space(manifest_text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '{' || text.front() == '[') {
    // Strict reading: nothing but the one value; anything else leaves only the line scan.
    auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::optional<ManifestRelease> found;
    if (document.is_object()) found = lookup_product_keys(document);
    if (document.is_array()) found = scan_installer_list(document);
    if (found) return found;
  }
  return scan_lines(text);
}

}  // namespace kestrel::app_update

#include "app_update/manifest.h"

#include "app_update/version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace kestrel::app_update {

namespace {

constexpr std::string_view kProductKeys[] = {
    "TarnwickSWFConverter", "Tarnwick SWF Converter", "Kestrel", "kestrel", "Morvenly Kestrel"};

// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `n` bytes (every white space character is
// at most three bytes long, so longer or malformed sequences simply never match).
char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return 0xFFFD;
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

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
    std::string_view line = trim_unicode_space(text.substr(0, end));
    if (!line.empty()) keep_newest(best, best_version, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return best;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    if (!is_unicode_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    if (sequence_length(static_cast<unsigned char>(last.front())) != last.size() || !is_unicode_space(decode(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::optional<ManifestRelease> find_release(std::string_view manifest_text) {
  std::string_view text = trim_unicode_space(manifest_text);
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

/*
 * Reads version texts at two levels of strictness. parse_version splits at dots and hands each
 * part to parse_part; is_clean_version_text also checks the characters of the whole text, and
 * parse_installer_version applies that stricter test to what it cuts out of a file name.
 */
#include "app_update/version.h"

#include <array>

namespace kestrel::app_update {

namespace {

// One part of a version: digits, optionally after a single '+', at most 2^32 - 1.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  // "+1" gives 1; "++1" fails at the second '+', and a lone "+" is refused as empty.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  // "1." leaves start at the end of the text, where substr gives an empty part that parse_part
  // refuses.
  while (count < 3) {
    std::size_t dot = text.find('.', start);
    bool last = dot == std::string_view::npos;
    auto part = parse_part(text.substr(start, last ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (last) break;
    start = dot + 1;
  }
  if (count < 2) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// parse_version alone would accept "1.2.3.beta", since it stops after three parts.
bool is_clean_version_text(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.' && c != '+') return false;
  }
  return parse_version(text).has_value();
}

std::optional<std::string> parse_installer_version(std::string_view file_name) {
  static constexpr std::string_view kPrefixes[] = {"tarnwickswfconverter_setup_", "kestrel_setup_"};
  static constexpr std::string_view kSuffix = ".exe";
  // The size test comes first: on a shorter name the subtraction would wrap and substr would
  // throw.
  if (file_name.size() < kSuffix.size() ||
      !starts_with_ascii_nocase(file_name.substr(file_name.size() - kSuffix.size()), kSuffix)) {
    return std::nullopt;
  }
  for (std::string_view prefix : kPrefixes) {
    if (file_name.size() < prefix.size() + kSuffix.size() || !starts_with_ascii_nocase(file_name, prefix)) continue;
    std::string_view version = file_name.substr(prefix.size(), file_name.size() - prefix.size() - kSuffix.size());
    if (!is_clean_version_text(version)) return std::nullopt;
    return std::string(version);
  }
  return std::nullopt;
}

}  // namespace kestrel::app_update

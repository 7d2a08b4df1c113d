#pragma once
// Version numbers of releases and the version texts that installer file names carry.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app_update {

// major.minor.patch, compared in that order.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The running program's version.
inline constexpr std::string_view kCurrentVersion = "1.0.0";

// Reads "major.minor[.patch[.more]]": each part read is one or more decimal digits, optionally
// led by one '+', at most 4294967295; a missing patch is 0 and parts after the third are not read.
std::optional<Version> parse_version(std::string_view text);

// The version text inside an installer file name ("TarnwickSWFConverter_Setup_1.2.0.exe" gives
// "1.2.0"): prefix and ".exe" compared without regard to ASCII case, the version text taken as
// it stands. The text must read as a version and consist of digits, dots and '+' only, since it
// goes on into a download address and onto the page.
std::optional<std::string> parse_installer_version(std::string_view file_name);

// A version text that may reach an address or the page: digits, dots and '+' only, and a version.
bool is_clean_version_text(std::string_view text);

}  // namespace kestrel::app_update

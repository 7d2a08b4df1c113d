#pragma once
// Finding the newest release in the maker's version manifest. The manifest is a JSON object keyed
// by product name, a JSON list of installer file names, or plain text naming installer files one
// per line; the same text is scanned line by line when its JSON yields nothing.

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app_update {

struct ManifestRelease {
  std::string latest_version;  // digits, dots and '+' only
  std::string installer_name;  // an installer file name whose version text is latest_version
};

// The release the manifest text names, or none when no road yields one.
std::optional<ManifestRelease> find_release(std::string_view manifest_text);

}  // namespace kestrel::app_update

#pragma once
// The web front end compiled into the program (the files of ui/, byte for byte), looked up by
// key: the file's path below ui/ with a leading "/".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::app {

struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// The front end's files, sorted by key (generated at build time).
std::span<const EmbeddedFile> ui_assets();

// The host scripts run in the page before its own (generated at build time).
std::span<const EmbeddedFile> host_scripts();

struct Asset {
  std::span<const std::uint8_t> bytes;
  std::string_view content_type;
};

// The file under `key` in `files`, with the content type its extension names; none when absent.
std::optional<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view key);
inline std::optional<Asset> find_ui_asset(std::string_view key) { return find_asset(ui_assets(), key); }

// The page's host object (host_scripts/page_host.js), for the window and for ui_host alike.
std::optional<Asset> page_host_script();

// ".html" text/html, ".js" text/javascript, ".css" text/css, ".ico" image/vnd.microsoft.icon,
// ".wav" audio/wav; anything else application/octet-stream. The extension is compared exactly.
std::string_view content_type_for(std::string_view name);

// A script's hash as a script-source expression: "'sha256-" + base64 of the SHA-256 digest of
// the text with CR LF and lone CR turned into LF + "'".
std::string script_hash(std::string_view script);

}  // namespace kestrel::app

/*
 * Finds embedded files by key, names content types and computes script hashes. Assets are views
 * into the embedded bytes, so nothing is copied.
 */
#include "app/embedded_assets.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace kestrel::app {

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wav", "audio/wav"},
  }};
  const auto slash = name.rfind('/');
  // Only the last component counts, and it must be longer than the extension: "/a.js/readme" and a
  // file named just ".js" both get the default type.
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (const auto& [ext, type] : kTypes)
    if (base.size() > ext.size() && base.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view key) {
  // The binary search needs files sorted by key. It stops at the first key not less than the one
  // sought, hence the equality check after it.
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files.end() || it->key != key) return std::nullopt;
  return Asset{it->bytes, content_type_for(key)};
}

std::string script_hash(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    // HTML parsing turns CR LF and lone CR into LF, so a hash of the raw text would not match an
    // inline script as the browser sees it. "a\r\nb" is hashed as "a\nb".
    if (script[i] == '\r') {
      text += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      text += script[i];
    }
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // 32 bytes give 44 base64 characters and the terminating NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 45> code{};
  const int n = EVP_EncodeBlock(code.data(), digest.data(), static_cast<int>(digest.size()));
  // n is 44 and leaves out the terminating NUL.
  return "'sha256-" + std::string(reinterpret_cast<const char*>(code.data()), static_cast<std::size_t>(n)) + "'";
}

std::optional<Asset> page_host_script() { return find_asset(host_scripts(), "/page_host.js"); }

}  // namespace kestrel::app

// The one place that uses libsodium.

#include "app_update/installer_signature.h"

#include <sodium.h>

namespace kestrel::app_update {

// The verify call takes bare pointers without lengths for key and signature, so a size that
// differs from the library's must stop the build.
static_assert(crypto_sign_PUBLICKEYBYTES == sizeof(PublicKey));
static_assert(crypto_sign_BYTES == kSignatureBytes);

std::optional<PublicKey> builtin_public_key() { return public_key_from_hex(KESTREL_UPDATE_PUBLIC_KEY); }

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
  PublicKey key{};
  std::size_t written = 0;
  // With no characters set to be ignored, separators such as colons or spaces make the conversion
  // fail.
  if (hex.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &written, nullptr) != 0 ||
      written != key.size()) {
    return std::nullopt;
  }
  return key;
}

bool signature_matches(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                       const PublicKey& key) {
  // Initialised once, on the first call; a failure is remembered, and every later check then gives
  // false. The length test keeps the library from reading past a short signature.
  static const bool ready = sodium_init() >= 0;
  if (!ready || signature.size() != kSignatureBytes) return false;
  static const std::uint8_t kNothing = 0;  // an empty message still needs a valid pointer
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  return crypto_sign_verify_detached(signature.data(), data, message.size(), key.data()) == 0;
}

}  // namespace kestrel::app_update

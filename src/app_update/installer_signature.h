#pragma once
// The detached Ed25519 signature that every downloaded installer must carry before it is started.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrel::app_update {

using PublicKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kSignatureBytes = 64;

// The key built into the program (the build's KESTREL_UPDATE_PUBLIC_KEY); none when the build
// named no valid key, in which case no installer verifies.
std::optional<PublicKey> builtin_public_key();

// 64 hex digits as a key; none for anything else.
std::optional<PublicKey> public_key_from_hex(std::string_view hex);

// True when `signature` (64 bytes) is the Ed25519 signature of `message` under `key`.
bool signature_matches(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                       const PublicKey& key);

}  // namespace kestrel::app_update

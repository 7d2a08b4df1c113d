#pragma once
// Wire names of enumerations: the exact text an enumeration value travels as in JSON.
// Each enumeration specialises wire_names<E>() with its names in declaration order.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrel {

template <class E>
std::span<const std::string_view> wire_names();

template <class E>
std::string_view wire_name(E value) {
  auto names = wire_names<E>();
  auto index = static_cast<std::size_t>(value);
  return index < names.size() ? names[index] : std::string_view{};
}

// Exact match only: no other case, no aliases.
template <class E>
std::optional<E> from_wire_name(std::string_view text) {
  auto names = wire_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace kestrel

/*
 * Validates, repairs, decodes, trims and cuts UTF-8 text. Validation, repair, decoding and white
 * space trimming rest on sequence_length, which judges the bytes at an index; code_point_at does
 * no checks and is called only on a sequence already accepted. The ASCII trim and the prefix count
 * look at single bytes and do not validate.
 */
#include "base/utf8.h"

#include <cstdint>

namespace kestrel {
namespace {

// Length of the well-formed sequence at bytes[i], or, when it is malformed, 0 with `consumed`
// the length of its maximal subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  // Set before the first return, so a caller that skips `consumed` bytes moves forward and its
  // loop ends.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    const std::uint8_t b = byte(i + k);
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    // Counts accepted bytes only, so the byte that broke the sequence is read again as a possible
    // lead: E2 82 41 gives 2, and the "A" survives.
    consumed = k + 1;
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at bytes[i].
char32_t code_point_at(std::string_view bytes, std::size_t i, std::size_t length) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  if (length == 1) return lead;
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // starts as 2, becomes 0x82, then 0x20AC.
  char32_t c = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    std::size_t n = sequence_length(bytes, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    if (std::size_t n = sequence_length(bytes, i, consumed)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += consumed;
    }
  }
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed;
    if (std::size_t n = sequence_length(text, i, consumed)) {
      out.push_back(code_point_at(text, i, n));
      i += n;
    } else {
      out.push_back(U'\uFFFD');
      i += consumed;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    std::size_t consumed;
    // The empty check must come first, since sequence_length reads the byte at its index
    // unconditionally.
    const std::size_t n = text.empty() ? 0 : sequence_length(text, 0, consumed);
    if (n == 0 || !is_white_space(code_point_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // The last character starts at the last byte that is not a continuation byte (at most 3 back).
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 3 && (static_cast<std::uint8_t>(text[start - 1]) & 0xC0) == 0x80) --start;
    // Reached for empty text, or when nothing but continuation bytes is left.
    if (start == 0) break;
    --start;
    std::size_t consumed;
    const std::size_t n = sequence_length(text, start, consumed);
    // The sequence must end exactly where the text does. In C2 A0 80 the first two bytes are a
    // white space character, but the stray third byte stops the trimming.
    if (n == 0 || start + n != text.size() || !is_white_space(code_point_at(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

// Each step takes one byte plus the continuation bytes after it, so the cut never splits a
// well-formed character. A two-byte character followed by "!" gives 2 for one character; asking
// for more than there are gives the whole size.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace kestrel

/*
 * The markup is read in a single pass that never looks back. html_to_text sends characters and
 * line ends to a Lines object, which keeps the text and the per-line alignments in step; read_tag
 * and entity interpret what stands between '<' and '>' or '&' and ';'. Lines::finish comes last,
 * since it drops the final line end and gives the result away.
 */
#include "engine/movie/html_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrel {

namespace {

constexpr char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

// The character an entity body (between '&' and ';') names, or none.
std::optional<char32_t> entity(std::u32string_view body) {
  static constexpr std::array<std::pair<std::u32string_view, char32_t>, 6> kNamed = {
      {{U"lt", U'<'}, {U"gt", U'>'}, {U"amp", U'&'}, {U"quot", U'"'}, {U"apos", U'\''}, {U"nbsp", U'\u00A0'}}};
  // Named entities match whole and in lower case only; "LT" fails here and, having no '#', yields
  // none.
  for (const auto& [name, c] : kNamed) {
    if (body == name) return c;
  }
  if (body.size() < 2 || body[0] != U'#') return std::nullopt;
  const bool hex = lower(body[1]) == U'x';
  const std::u32string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char32_t d : digits) {
    const char32_t l = lower(d);
    std::uint32_t v = 0;
    if (l >= U'0' && l <= U'9') {
      v = l - U'0';
    } else if (hex && l >= U'a' && l <= U'f') {
      v = l - U'a' + 10;
    } else {
      return std::nullopt;
    }
    // Checking the range after each digit also rules out overflow: the value going in is at most
    // 0x10FFFF, and sixteen times that plus 15 still fits 32 bits. "#x41" goes 4, then 4 * 16 + 1
    // = 65, 'A'.
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Zero and the surrogate range are not characters, so the caller keeps such an entity as
  // written.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

struct Tag {
  std::u32string name;  // lower case, without the '/'
  bool closing = false;
  std::optional<std::uint8_t> align;  // a paragraph's align attribute
};

std::optional<std::uint8_t> align_value(std::u32string_view v) {
  std::u32string l(v);
  std::ranges::transform(l, l.begin(), lower);
  if (l == U"left") return 0;
  if (l == U"right") return 1;
  if (l == U"center") return 2;
  if (l == U"justify") return 3;
  return std::nullopt;
}

// The tag between '<' and '>'.
Tag read_tag(std::u32string_view inside) {
  Tag tag;
  std::size_t i = 0;
  if (i < inside.size() && inside[i] == U'/') {
    tag.closing = true;
    ++i;
  }
  while (i < inside.size() && !is_space(inside[i]) && inside[i] != U'/') tag.name.push_back(lower(inside[i++]));
  // Attributes: name = value, the value quoted with ' or " or bare.
  while (i < inside.size()) {
    while (i < inside.size() && (is_space(inside[i]) || inside[i] == U'/')) ++i;
    std::u32string attr;
    while (i < inside.size() && !is_space(inside[i]) && inside[i] != U'=') attr.push_back(lower(inside[i++]));
    while (i < inside.size() && is_space(inside[i])) ++i;
    // An attribute without a value is passed over; i already stands at the next name or at the
    // end.
    if (i >= inside.size() || inside[i] != U'=') continue;
    ++i;
    while (i < inside.size() && is_space(inside[i])) ++i;
    std::u32string value;
    if (i < inside.size() && (inside[i] == U'"' || inside[i] == U'\'')) {
      const char32_t quote = inside[i++];
      while (i < inside.size() && inside[i] != quote) value.push_back(inside[i++]);
      // Steps over the closing quote. If there was none, i ends one past the size, which is why
      // the loops test with < and not for equality.
      ++i;
    } else {
      while (i < inside.size() && !is_space(inside[i])) value.push_back(inside[i++]);
    }
    if (attr == U"align") tag.align = align_value(value);
  }
  return tag;
}

// Keeps line_align exactly one entry longer than the number of line ends in the text, so the line
// being written has an entry too.
class Lines {
 public:
  Lines() { out_.line_align.emplace_back(); }
  void add(char32_t c) { out_.text.push_back(c); }
  void end_line() {
    out_.text.push_back(kLineEnd);
    out_.line_align.push_back(paragraph_align_);
  }
  bool at_line_start() const { return out_.text.empty() || out_.text.back() == kLineEnd; }
  void start_paragraph(std::optional<std::uint8_t> align) {
    if (!at_line_start()) end_line();
    paragraph_align_ = align;
    // Overwrites the entry of the line just opened, which end_line filled with the previous
    // paragraph's alignment.
    out_.line_align.back() = align;
  }
  void end_paragraph() {
    // Reset before the line ends, or the line after the paragraph would inherit its alignment.
    paragraph_align_.reset();
    end_line();
  }
  HtmlText finish() && {
    if (!out_.text.empty() && out_.text.back() == kLineEnd) {
      out_.text.pop_back();
      out_.line_align.pop_back();
    }
    return std::move(out_);
  }

 private:
  HtmlText out_;
  std::optional<std::uint8_t> paragraph_align_;
};

}  // namespace

// For <p align="right">A</p><p>B</p> the second <p> finds a line just begun and adds no line end;
// the result is "A", line end, "B" with alignments 1 and none.
HtmlText html_to_text(std::u32string_view html) {
  Lines lines;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char32_t c = html[i];
    if (c == U'<') {
      const std::size_t close = html.find(U'>', i + 1);
      if (close == std::u32string_view::npos) {
        lines.add(c);
        continue;
      }
      const Tag tag = read_tag(html.substr(i + 1, close - i - 1));
      i = close;
      if (tag.name == U"p" || tag.name == U"li") {
        if (tag.closing) {
          lines.end_paragraph();
        } else {
          lines.start_paragraph(tag.align);
        }
      } else if (tag.name == U"br" || tag.name == U"sbr") {
        lines.end_line();
      }
      continue;
    }
    if (c == U'&') {
      const std::size_t semi = html.find(U';', i + 1);
      // Allows at most nine characters between '&' and ';', enough for "#x10FFFF" with its eight;
      // a ';' further on is taken as ordinary text.
      if (semi != std::u32string_view::npos && semi - i <= 10) {
        if (const auto decoded = entity(html.substr(i + 1, semi - i - 1))) {
          lines.add(*decoded);
          i = semi;
          continue;
        }
      }
      // Only the '&' is consumed, so what follows is scanned as usual and may still hold a tag.
      lines.add(c);
      continue;
    }
    if (c == U'\r' || c == U'\n') {
      if (c == U'\r' && i + 1 < html.size() && html[i + 1] == U'\n') ++i;
      lines.end_line();
      continue;
    }
    lines.add(c);
  }
  return std::move(lines).finish();
}

std::u32string normalise_line_ends(std::u32string_view text) {
  std::u32string out;
  // The output is never longer than the input, as a pair of line end characters shrinks to one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r') {
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      out.push_back(kLineEnd);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kestrel

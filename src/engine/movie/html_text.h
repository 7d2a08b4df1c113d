#pragma once
// The text an HTML edit-text field shows: its markup dropped, its character entities decoded,
// and its paragraphs and breaks turned into line ends, with the alignment each paragraph asks
// for. The movie keeps only what is drawn, so fonts, colours and sizes of the markup are not
// read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The line end that separates the lines of an edit text's codes.
inline constexpr char32_t kLineEnd = U'\n';

struct HtmlText {
  std::u32string text;  // lines separated by kLineEnd
  // One entry per line of `text`: the alignment of the paragraph it belongs to (0 left, 1 right,
  // 2 centre, 3 justify), none where the markup gives none and the field's own holds.
  std::vector<std::optional<std::uint8_t>> line_align;
};

// `html` is the field's text as characters (already decoded from UTF-8). Tags are dropped: a <p>
// or <li> starts a new line unless one has just begun, its closing tag and <br> end the line;
// the line end after the last line is left out. The named entities lt, gt, amp, quot, apos and
// nbsp and numeric ones (&#65; &#x41;) become their character; an entity it does not know stays
// as written, and so does a '<' that no '>' closes. Line ends in the text end lines as in plain
// text.
HtmlText html_to_text(std::u32string_view html);

// Plain text with its line ends as kLineEnd: a carriage return, a line feed, or the two together.
std::u32string normalise_line_ends(std::u32string_view text);

}  // namespace kestrel

/*
 * Turns small pieces of HTML text into plain text and checks the lines and the alignment that come
 * out. Each row feeds one input to html_to_text and compares both results. A last test covers the
 * line-end conversion on its own.
 */
#include "engine/movie/html_text.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Align = std::optional<std::uint8_t>;

TEST(HtmlText, MarkupIsDroppedAndParagraphsBecomeLines) {
  struct Row {
    const char* name;
    std::u32string html;
    std::u32string text;
    // One entry per line of the text, so even an empty text has one. Right gives 1, centre gives
    // 2, and a line outside an aligned paragraph has none; a break inside such a paragraph hands
    // the alignment on to the next line.
    std::vector<Align> align;
  };
  const std::vector<Row> rows = {
      {"one paragraph", U"<p>AAA</p>", U"AAA", {std::nullopt}},
      {"two paragraphs", U"<p>A</p><p>B</p>", U"A\nB", {std::nullopt, std::nullopt}},
      {"an empty paragraph is an empty line", U"<p></p><p>B</p>", U"\nB", {std::nullopt, std::nullopt}},
      {"breaks", U"A<br>B<BR/>C", U"A\nB\nC", {std::nullopt, std::nullopt, std::nullopt}},
      {"text before a paragraph", U"A<p>B</p>", U"A\nB", {std::nullopt, std::nullopt}},
      {"other tags", U"<font face=\"Arial\" color='#FF0000'><b>bold</b></font>", U"bold", {std::nullopt}},
      {"paragraph alignment", U"<P ALIGN=\"RIGHT\">A</P><p align=center>B</p>C", U"A\nB\nC", {1, 2, std::nullopt}},
      {"a break inside an aligned paragraph", U"<p align='right'>A<br>B</p>", U"A\nB", {1, 1}},
      {"entities", U"&lt;&gt;&amp;&quot;&apos;&nbsp;&#65;&#x42;", U"<>&\"'\u00A0AB", {std::nullopt}},
      {"unknown and broken entities stay", U"&bogus; & &#xZZ; &#0;", U"&bogus; & &#xZZ; &#0;", {std::nullopt}},
      {"an unclosed tag stays", U"a < b", U"a < b", {std::nullopt}},
      {"line ends in the text",
       U"A\r\nB\rC\nD",
       U"A\nB\nC\nD",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"nothing", U"", U"", {std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HtmlText got = html_to_text(row.html);
    EXPECT_TRUE(got.text == row.text);
    EXPECT_EQ(got.line_align, row.align);
  }
}

// CR LF counts as one line end, not two, and a lone CR at the very end is converted as well.
TEST(HtmlText, PlainLineEnds) { EXPECT_TRUE(normalise_line_ends(U"A\rB\r\nC\nD\r") == U"A\nB\nC\nD\n"); }

}  // namespace
}  // namespace kestrel

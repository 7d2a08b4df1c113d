/*
 * Checks the format table through its lookups: walking format_list() must give the wire names in
 * one fixed order, and format_traits() must lead from a format back to its row.
 */
#include "model/format_traits.h"

#include "model/wire_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

namespace kestrel {
namespace {

TEST(FormatTraits, OneRowPerFormatInTheListOrder) {
  std::vector<std::string_view> ids;
  std::set<OutputFormat> kinds_checked;
  for (const auto& t : format_list()) {
    ids.push_back(wire_name(t.format));
    // Compares addresses, not contents: an equal row held elsewhere would fail.
    EXPECT_EQ(&format_traits(t.format), &t);
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"mp4", "avi", "avi_alpha", "mov", "flv", "wmv", "mkv", "gif", "png_seq",
                                                "bmp_seq", "jpg_seq", "tiff_seq", "mpeg", "3gp", "mp3", "wav"}));
  EXPECT_TRUE(is_image_sequence(OutputFormat::JpgSeq));
  EXPECT_FALSE(is_image_sequence(OutputFormat::Gif));
  EXPECT_TRUE(is_audio_only(OutputFormat::Wav));
  // One format can carry two different names, so neither may replace the other.
  EXPECT_EQ(format_traits(OutputFormat::Avi).list_name, "AVI (Xvid)");
  EXPECT_EQ(format_traits(OutputFormat::Avi).cap_name, "AVI (MPEG-4)");
}

}  // namespace
}  // namespace kestrel

#pragma once
// The log records a movie load writes for diagnosing movies that convert badly: tag
// statistics, a summary of the first frames, and a listing of the first tags. Nothing reads
// them back. Internal to the movie document.

#include "base/log_targets.h"
#include "engine/movie/display_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel::swf {
struct Tag;
class TagList;
}  // namespace kestrel::swf

namespace kestrel::movie_log {

inline constexpr std::string_view kTarget = log::targets::kDisplayList;

// Counts tags by their statistics name during the walk.
class TagStats {
 public:
  void add(const swf::Tag& tag);
  // Debug "=== Tag Statistics ===" and one record per name, largest count first, then the
  // warning on unrecognised codes.
  void write() const;

 private:
  std::unordered_map<std::string_view, std::size_t> counts_;
  std::vector<std::uint16_t> unknown_codes_;
};

// The listing of one tag ("DefineShape(id=1, v=3, 12 records, 2 fills)").
std::string describe_tag(const swf::Tag& tag);

// Debug records of the first 30 frames and, beyond them, the number of frames and of frames
// without control tags.
void write_frame_summary(std::span<const FrameItems> frames);

// Debug listing of the first 200 tags.
void write_tag_sequence(const swf::TagList& tags);

// An optional id in its debug form: "Some(3)" or "None".
inline std::string debug_optional(const std::optional<std::uint16_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// "[1, 2, 3]".
template <class T>
std::string list(const std::vector<T>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}
// "[255, 0, 0, 255]".
inline std::string color_list(const Rgba8& c) { return fmt::format("[{}, {}, {}, {}]", c.r, c.g, c.b, c.a); }

// Debug names of the coded fields the records print.
std::string bitmap_format_name(std::uint8_t format, std::uint8_t color_table_size);
std::string video_codec_name(std::uint8_t codec);

}  // namespace kestrel::movie_log

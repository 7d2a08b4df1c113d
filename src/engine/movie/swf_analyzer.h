#pragma once
// The compatibility analyser: one walk over a movie's tags that counts what it defines,
// notices script a timeline renderer cannot honour, and reports how well it will convert.
// Pure apart from one info log record; safe to run on several threads at once.

#include "engine/movie/swf_analysis_report.h"
#include "model/app_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kestrel {

namespace swf {
struct DefineSprite;
struct Tag;
class TagList;
}  // namespace swf

// Reads the whole file, then analyze_swf_data. A failure is an SWF parse error with the reason.
Result<SwfAnalysis> analyze_swf_file(const std::filesystem::path& path);
// Analyses a movie in any stored form (FWS, CWS, ZWS).
Result<SwfAnalysis> analyze_swf_data(std::span<const std::uint8_t> bytes);

// The counters of one movie from its top-level tags and the header's frame count.
SwfStats collect_swf_stats(const swf::TagList& tags, std::uint64_t total_frames);

// 0 when no tag directly inside the sprite is a DefineSprite; otherwise 1 + the deepest
// nested_sprite_depth of those. Walks without recursion and no deeper than the reader's
// sprite nesting limit, so no tree of sprites can exhaust the stack.
std::uint64_t nested_sprite_depth(const swf::DefineSprite& sprite);

// The complex-action test over one DoAction's bytes: true when any walked action code is
// GotoFrame, GetURL, With, GetURL2, If or Call. Never reads past the bytes.
bool has_complex_actions(std::span<const std::uint8_t> actions);

}  // namespace kestrel

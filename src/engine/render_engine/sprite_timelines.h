#pragma once
// Sprite timelines: every sprite's display list per frame of its own timeline, compiled once per
// movie when the sprite is first reached, and the walk that records, for the frame being
// prepared, which display list each reachable sprite shows.

#include "engine/movie/display_list.h"
#include "engine/movie/swf_movie.h"
#include "model/app_error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kestrel {

// Nesting levels below a root sprite that are expanded and collected (0 to 10); deeper levels
// of a sprite that contains itself, directly or through others, are cut off.
inline constexpr unsigned kMaxSpriteDepth = 10;
// What composing one frame may do at most: placed characters expanded (root, sprite and button
// entries) and triangles appended. Far above what real movies draw in a frame, and low enough
// that the meshes of a frame stay within a few hundred MiB.
inline constexpr std::uint64_t kFrameNodeBudget = 200'000;
inline constexpr std::uint64_t kFrameTriangleBudget = 4'000'000;

// Display lists are immutable once compiled; frames of a sprite that leave its list unchanged
// share one.
using SharedDisplayList = std::shared_ptr<const DisplayList>;
using SpriteTimeline = std::vector<SharedDisplayList>;
// Ordered by sprite id, so that every walk over them is the same on every run.
using SpriteTimelines = std::map<std::uint16_t, SpriteTimeline>;
using SpriteDisplayLists = std::map<std::uint16_t, SharedDisplayList>;

// One display list per item list of the sprite, each the list after applying that frame's items
// to the one before. The nodes of distinct lists count against `node_budget`, which is lowered
// by what they take; past it the compile fails with the timeline-size error. `cancel`, when
// given, is looked at before every frame; once set the compile stops with the cancel error.
Result<SpriteTimeline> compile_sprite_timeline(const Character::Sprite& sprite, std::uint64_t& node_budget,
                                               const std::atomic<bool>* cancel = nullptr);

// The sprite's display list at `frame`: a sprite follows the root frame number and holds its
// last frame once the root passes it (no looping). Null for a sprite without frames.
SharedDisplayList sprite_list_at(const SpriteTimeline& timeline, std::uint32_t frame);

// A character's timeline when it is a sprite (null for any other id); compiling it may fail.
using SpriteTimelineLookup = std::function<Result<const SpriteTimeline*>(std::uint16_t character_id)>;

// Records in `out` the display list, at `frame`, of every sprite with a timeline that is
// reachable from `list` within kMaxSpriteDepth levels of nesting. Fails with the first failure
// of `timeline_of`.
Status collect_render_nodes(const DisplayList& list, std::uint32_t frame, const SpriteTimelineLookup& timeline_of,
                            SpriteDisplayLists& out);

}  // namespace kestrel

#pragma once
// The render engine's log target and the diagnostic records a load writes about the movie.

#include "base/log_targets.h"
#include "engine/movie/swf_movie.h"

#include <string_view>

namespace kestrel {

inline constexpr std::string_view kEngineTarget = log::targets::kSwfRenderEngine;

// Debug records: the timeline summary, the first items of frame 0 and the first characters of
// the dictionary (lowest ids first). Nothing is formatted unless debug records are kept.
void log_movie_details(const SwfMovie& movie);

}  // namespace kestrel

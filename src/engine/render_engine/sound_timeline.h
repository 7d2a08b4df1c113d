#pragma once
// The movie's sounds on its timeline, as the engine shows it: what each root frame starts and
// which stream blocks it plays. A sprite's sounds and blocks play on the root frame where its
// frame is first shown on stage by each placed instance of it, by the rule the picture follows (a
// sprite's frame follows the root frame number and holds its last), so that what is heard
// matches what is seen.

#include "engine/media/sound_schedule.h"
#include "model/app_error.h"
#include "swf/swf.h"

#include <atomic>
#include <optional>

namespace kestrel {

// The schedule of a parsed movie; it points into `movie`, which must outlive it. The track lasts
// the header's frame count at its rate (30 when the header's is not above 0), or up to
// `end_frame` (exclusive) when that comes first: a conversion of a range needs the track only to
// the range's end. Fails only when a sprite's timeline is too large to compile, or with the
// cancel error once `stop` is set.
Result<SoundSchedule> schedule_sounds(const swf::Movie& movie, const std::atomic<bool>* stop = nullptr,
                                      std::optional<std::uint32_t> end_frame = std::nullopt);

}  // namespace kestrel

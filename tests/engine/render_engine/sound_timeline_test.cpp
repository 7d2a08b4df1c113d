// The sound walk's schedule: which streams each placed instance plays, and how many it keeps
// when their decoded sound would pass the track's budget.

#include "engine/render_engine/sound_timeline.h"

#include "engine/movie/movie_open.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrel {
namespace {

// The root frames of each stream's blocks.
std::vector<std::vector<std::uint32_t>> stream_frames(const SoundSchedule& schedule) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const ScheduledStream& stream : schedule.streams) {
    auto& frames = out.emplace_back();
    for (const ScheduledBlock& block : stream.blocks) frames.push_back(block.frame);
  }
  return out;
}

// A clip of `frames` frames whose stream (mono, or stereo) has a block at each frame of `at`.
swf::DefineSprite stream_clip(std::uint16_t frames, std::vector<std::uint16_t> at, bool stereo = false) {
  swf::DefineSprite clip;
  clip.id = 1;
  clip.frame_count = frames;
  clip.tags.push_back(test::pcm_stream_head(2, stereo, 1));
  for (std::uint16_t f = 0; f < frames; ++f) {
    if (std::ranges::find(at, f) != at.end()) clip.tags.push_back(test::pcm_block({100, 100}));
    clip.tags.push_back(swf::ShowFrame{});
  }
  return clip;
}

// The schedule of a movie of `frames` frames at `rate` (8.8) that places `clip` (id 1) at depths
// 1 to `depths` on its first frame. The movie is gone: the blocks' data is not to be read.
SoundSchedule placed_at_depths(const swf::DefineSprite& clip, std::uint32_t frames, std::uint16_t rate,
                               std::uint16_t depths) {
  const auto bytes = test::sound_movie(frames, rate, {clip}, [&](std::uint32_t f) {
    std::vector<swf::Tag> tags;
    if (f == 0) {
      for (std::uint16_t d = 1; d <= depths; ++d) tags.push_back(test::place(1, d));
    }
    return tags;
  });
  auto movie = open_movie(bytes, "movie");
  EXPECT_TRUE(movie);
  if (!movie) return {};
  auto schedule = schedule_sounds(*movie);
  EXPECT_TRUE(schedule);
  return schedule ? std::move(*schedule) : SoundSchedule{};
}

TEST(SoundWalk, EachInstanceOfAClipPlaysAStreamOfItsOwn) {
  struct Case {
    const char* name;
    std::function<std::vector<swf::Tag>(std::uint32_t)> frames;
    std::vector<std::vector<std::uint32_t>> streams;
  };
  const std::vector<Case> cases = {
      {"two at once",
       [](std::uint32_t f) {
         return f == 0 ? std::vector<swf::Tag>{test::place(1, 1), test::place(1, 2)} : std::vector<swf::Tag>{};
       },
       {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}},
      {"placed, removed and placed again",
       [&](std::uint32_t f) {
         if (f == 0 || f == 4) return std::vector<swf::Tag>{test::place(1, 1)};
         if (f == 2) return std::vector<swf::Tag>{test::remove(1)};
         return std::vector<swf::Tag>{};
       },
       {{0, 1}, {4, 5}}},
      {"placed at frame 3",
       [](std::uint32_t f) { return f == 3 ? std::vector<swf::Tag>{test::place(1, 1)} : std::vector<swf::Tag>{}; },
       {{3, 4, 5}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto bytes = test::sound_movie(8, 10 * 256, {stream_clip(6, {0, 1, 2, 3, 4, 5})}, row.frames);
    auto movie = open_movie(bytes, "movie");
    ASSERT_TRUE(movie);
    auto schedule = schedule_sounds(*movie);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(stream_frames(*schedule), row.streams);
    EXPECT_TRUE(schedule->left_out.empty());
  }
}

// Streams whose decoded sound would pass the track's budget are left out as the walk meets
// them, so it never holds them: the earliest heard are kept, and the rest named once. Here a
// clip whose stereo stream spans 100 s (38.4 MB at 48 kHz) is placed at 1 000 depths, and ten
// of its instances fit in 384 MiB.
TEST(SoundWalk, StreamsBeyondTheBudgetAreLeftOutAsTheyAreMet) {
  const auto schedule = placed_at_depths(stream_clip(2400, {0, 2399}, true), 2400, 24 * 256, 1000);
  EXPECT_EQ(stream_frames(schedule), std::vector<std::vector<std::uint32_t>>(10, {0, 2399}));
  EXPECT_EQ(schedule.left_out, std::vector<std::string>{"the sound stream of sprite 1 (990 instances)"});
}

// The starts of a clip placed at many depths are kept only as far as the players could sound
// them: past one more than the voices, the rest of one start on its frame are counted on the
// last kept, until a stop, which may free voices; a stop that follows a stop of the same sound
// stops nothing.
TEST(SoundWalk, StartsBeyondTheVoicesAreCountedNotKept) {
  swf::SoundInfo stop;
  stop.sync_stop = true;
  swf::DefineSprite clip;
  clip.id = 1;
  clip.frame_count = 3;
  clip.tags = {
      test::start_sound(5), swf::ShowFrame{}, test::start_sound(5, stop), test::start_sound(5, stop), swf::ShowFrame{},
      test::start_sound(5), swf::ShowFrame{}};
  const auto schedule = placed_at_depths(clip, 4, 10 * 256, 100);
  struct Kept {
    std::uint32_t frame;
    bool stop;
    std::uint64_t repeats;
    bool operator==(const Kept&) const = default;
  };
  std::vector<Kept> got;
  for (const ScheduledStart& s : schedule.starts) got.push_back({s.frame, s.info.sync_stop, s.repeats});
  // Frame 0: 33 of the 100 starts, the last standing for 67 more; frame 1: the first of 200
  // stops; frame 2: the starts again.
  std::vector<Kept> expected(33, Kept{0, false, 0});
  expected.back().repeats = 100 - 33;
  expected.push_back({1, true, 0});
  for (int i = 0; i < 33; ++i) expected.push_back({2, false, i == 32 ? 100u - 33 : 0});
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace kestrel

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

TEST(SoundWalk, EachInstanceOfAClipPlaysAStreamOfItsOwn) {
  struct Case {
    const char* name;
    std::function<std::vector<swf::Tag>(std::uint32_t)> frames;
    std::vector<std::vector<std::uint32_t>> streams;
  };
  const std::vector<Case> cases = {
      {"two at once",
       [](std::uint32_t f) { return f == 0 ? std::vector<swf::Tag>{test::place(1, 1), test::place(1, 2)} : std::vector<swf::Tag>{}; },
       {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}},
      {"placed, removed and placed again",
       [&](std::uint32_t f) {
         if (f == 0 || f == 4) return std::vector<swf::Tag>{test::place(1, 1)};
         if (f == 2) return std::vector<swf::Tag>{test::remove(1)};
         return std::vector<swf::Tag>{};
       },
       {{0, 1}, {4, 5}}},
      {"placed at frame 3", [](std::uint32_t f) { return f == 3 ? std::vector<swf::Tag>{test::place(1, 1)} : std::vector<swf::Tag>{}; },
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
  const auto bytes = test::sound_movie(2400, 24 * 256, {stream_clip(2400, {0, 2399}, true)}, [](std::uint32_t f) {
    std::vector<swf::Tag> tags;
    if (f == 0) {
      for (std::uint16_t d = 1; d <= 1000; ++d) tags.push_back(test::place(1, d));
    }
    return tags;
  });
  auto movie = open_movie(bytes, "movie");
  ASSERT_TRUE(movie);
  auto schedule = schedule_sounds(*movie);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(stream_frames(*schedule), std::vector<std::vector<std::uint32_t>>(10, {0, 2399}));
  EXPECT_EQ(schedule->left_out, std::vector<std::string>{"the sound stream of sprite 1 (990 instances)"});
}

}  // namespace
}  // namespace kestrel

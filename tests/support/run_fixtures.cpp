/*
 * Movie fixtures share a blank stage from blank_builder and differ in the sound tags added before
 * or between the frames. ReportedJob ties a progress reporter to a one-entry job list, so a test
 * can read back what the reporter wrote.
 */
#include "support/run_fixtures.h"

#include "support/swf_builder.h"

namespace kestrel::test {

namespace {

SwfBuilder blank_builder(std::uint32_t width, std::uint32_t height, std::uint8_t rate) {
  SwfBuilder builder;
  // Stage sizes are in twips, 20 to a pixel, and the rate is 8.8 fixed point: 24 becomes 0x1800.
  builder.stage({0, static_cast<std::int32_t>(width * 20), 0, static_cast<std::int32_t>(height * 20)})
      .frame_rate(static_cast<std::uint16_t>(rate << 8));
  return builder;
}

// Adds the frames to the caller's own builder, so any tags already in it come before the first
// frame.
std::vector<std::uint8_t> with_frames(SwfBuilder& builder, std::uint16_t frames) {
  for (std::uint16_t i = 0; i < frames; ++i) builder.show_frame();
  return builder.fws();
}

}  // namespace

std::vector<std::uint8_t> blank_movie(std::uint16_t frames, std::uint32_t width, std::uint32_t height,
                                      std::uint8_t rate) {
  SwfBuilder builder = blank_builder(width, height, rate);
  return with_frames(builder, frames);
}

std::vector<std::uint8_t> movie_with_sound(std::uint16_t frames) {
  SwfBuilder builder = blank_builder(64, 48, 24);
  swf::SoundStreamHead head;
  head.playback_rate = head.stream_rate = 3;  // 44 kHz, 16-bit stereo PCM
  head.playback_size = head.stream_size = 1;
  head.playback_type = head.stream_type = 1;
  head.stream_format = 3;
  // One frame's share of the sound: 44100 / 24 is 1837.5, rounded down.
  head.sample_count = 1837;
  builder.add(head);
  // Each frame's block: 1837 sample frames of a quiet square wave.
  swf::SoundStreamBlock block;
  for (int i = 0; i < 1837; ++i) {
    // The level flips every 50 sample frames. Samples are little-endian with a zero low byte, so
    // 0xF0 gives -4096 and 0x10 gives 4096, the same in both channels.
    const std::uint8_t high = (i / 50) % 2 ? 0x10 : 0xF0;
    block.data.insert(block.data.end(), {0, high, 0, high});
  }
  for (std::uint16_t i = 0; i < frames; ++i) builder.add(block).show_frame();
  return builder.fws();
}

std::vector<std::uint8_t> movie_with_ffmpeg_sound(std::uint16_t frames) {
  SwfBuilder builder = blank_builder(64, 48, 24);
  swf::DefineSound sound;
  sound.id = 1;
  sound.format = 6;  // Nellymoser, which only FFmpeg decodes
  sound.rate = 2;
  sound.size = 1;
  sound.sample_count = 256;
  sound.data.assign(64, 0);  // one block of 256 samples
  swf::StartSound start;
  start.id = 1;
  start.sound_info = {0};
  builder.add(sound).add(start);
  return with_frames(builder, frames);
}

ReportedJob::ReportedJob(std::string id) {
  Job job;
  // Copied, not moved, because the reporter below still needs the id.
  job.id = id;
  job.status = JobStatus::Running;
  jobs->lock()->push_back(JobEntry{job, nullptr});
  reporter = ProgressReporter{std::move(id), jobs};
}

// Returns a copy, so the caller can inspect it without holding the list's lock.
Job ReportedJob::job() { return jobs->lock()->front().job; }

std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  // A folder that is missing or cannot be opened yields an empty result, not an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

}  // namespace kestrel::test

// The sound track of hostile movies: small files whose sound, built naively, takes gigabytes or
// minutes. Each row makes its movie in memory in a child process limited to 4 GiB of address
// space and 60 seconds, builds its sound track (or converts a range of it to MP4), and prints the
// child's peak memory, the seconds taken and the outcome. A row the limits cut off says so.
//
//   build/bench/sound_hostile_bench [--only NAME] [--seconds S]
//   build/bench/sound_hostile_bench --cancel-after MS [--flood]   the seconds from a cancel, MS
//                                     milliseconds into the track of ten minutes of 32 looped sounds
//                                     (or of a flood of starts), to its end
//   build/bench/sound_hostile_bench --track FILE OUT   writes FILE's sound track to the WAV file OUT
//   build/bench/sound_hostile_bench --onsets FILE...   where each movie's sounds are heard: the
//                                     onsets (seconds) of its track's left channel
//   build/bench/sound_hostile_bench --steady [SECONDS [NAME [DIR]]]   steady-tone streams of
//                                     SECONDS (60) in PCM, ADPCM and Nellymoser (those whose name
//                                     holds NAME): the dropouts a second, the longest, the worst
//                                     seam, where the tone starts (the coding's delay) and where the
//                                     marker tone near the end is heard against its frame, the
//                                     delay taken off; each track is kept in DIR

#include "base/file_bytes.h"
#include "base/log.h"
#include "bench_support.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/render_thread.h"
#include "engine/pipeline/sound_track.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/limited_child.h"
#include "support/run_fixtures.h"
#include "support/sound_movies.h"
#include "support/steady_streams.h"
#include "support/swf_builder.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel;

// The child's address space limit: 4 shifted by 30 bits is 4 294 967 296 bytes. The ull suffix
// matters, since the shift would overflow a 32-bit int.
constexpr std::uint64_t kLimit = 4ull << 30;
// Bytes of sound data in the rows with one huge sound: 16 777 216.
constexpr std::size_t kBig = 16u * 1024 * 1024;

// Builds an uncompressed movie with a 64 x 48 pixel stage (20 units to a pixel): first the
// definitions, then for each frame whatever tags `frame` adds, closed by a show-frame tag. `rate`
// is fixed point with 8 fraction bits, so 10 * 256 means 10 fps. `frame` is called only before
// this returns, so callers may capture their locals by reference.
swf::Bytes frames_movie(std::uint32_t frames, std::uint16_t rate, const std::vector<swf::Tag>& definitions,
                        const std::function<void(test::SwfBuilder&, std::uint32_t)>& frame) {
  test::SwfBuilder b;
  b.stage({0, 64 * 20, 0, 48 * 20}).frame_rate(rate);
  // The header holds the frame count in 16 bits. Clamping here keeps the count and the loop below
  // in step; 65 536 would otherwise be written as 0.
  if (frames > 0xFFFF) frames = 0xFFFF;
  b.frame_count(static_cast<std::uint16_t>(frames));
  for (const auto& t : definitions) b.add(t);
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The tags must go in before the show-frame tag, which ends frame f; added after it they would
    // belong to the next frame.
    frame(b, f);
    b.show_frame();
  }
  return b.end().fws();
}

swf::DefineSound sound_of(std::uint16_t id, std::uint8_t format, std::uint8_t rate, swf::Bytes data,
                          std::uint32_t count = 0) {
  swf::DefineSound s;
  s.id = id;
  s.format = format;
  s.rate = rate;
  s.size = 1;
  s.data = std::move(data);
  s.sample_count = count;
  return s;
}

// One sound started in the first frame of a one-second movie.
swf::Bytes one_second_with(const swf::DefineSound& sound) {
  // Ten frames at 10 fps make the one second, however long the sound's own data would play.
  return frames_movie(10, 10 * 256, {sound}, [&](test::SwfBuilder& b, std::uint32_t f) {
    if (f == 0) b.add(test::start_sound(sound.id));
  });
}

// A 440 Hz tone coded by FFmpeg, without its container: the tone is written as FLV and the
// payloads of its audio packets are joined in order. `flags` may be null when the caller already
// knows the format and rate.
swf::Bytes coded_data(const std::string& codec, std::uint32_t rate, double seconds, std::uint8_t* flags) {
  // The process id in the name keeps two benches running at once out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto flv = test::ffmpeg_encode_tone(440, rate, seconds, codec, "flv", dir);
  std::filesystem::remove_all(dir);
  swf::Bytes data;
  for (const auto& p : test::flv_audio_packets(flv)) {
    data.insert(data.end(), p.data.begin(), p.data.end());
    // Each packet overwrites the last one's flags, so the caller gets those of the final packet;
    // with no packets the value stays as the caller set it.
    if (flags) *flags = p.flags;
  }
  return data;
}

// A clip of `frames` frames with `tag` in each, placed at `depths` depths in the first of as many
// root frames at 24 fps: a tiny file whose sound, kept per instance and frame, would be a hundred
// million entries.
swf::Bytes clip_at_depths(std::uint16_t frames, std::uint16_t depths, const std::vector<swf::Tag>& definitions,
                          const std::vector<swf::Tag>& head, const std::function<swf::Tag(std::uint16_t)>& tag) {
  // The clip's own timeline: the stream head or other opening tags first, then one tag and one
  // show-frame tag per frame.
  swf::DefineSprite clip;
  clip.id = 100;
  clip.frame_count = frames;
  clip.tags = head;
  for (std::uint16_t f = 0; f < frames; ++f) {
    clip.tags.push_back(tag(f));
    clip.tags.push_back(swf::ShowFrame{});
  }
  test::SwfBuilder b;
  b.stage({0, 64 * 20, 0, 48 * 20}).frame_rate(24 * 256);
  for (const auto& t : definitions) b.add(t);
  b.add(clip);
  // Every depth gets its own instance of the same clip, so 10 000 depths of 10 000 frames mean 100
  // million sounding frames from a single definition.
  for (std::uint16_t d = 1; d <= depths; ++d) b.add(test::place(100, d));
  // The root shows as many frames as the clip has, which gives the instances time to play through:
  // 10 000 frames at 24 fps are about 417 s.
  for (std::uint16_t f = 0; f < frames; ++f) b.show_frame();
  // Written compressed, unlike frames_movie, because thousands of nearly equal tags shrink to very
  // little.
  return b.end().cws();
}

// One line of the table. `movie` is a function, not the bytes, so that a movie is built only for a
// chosen row, and inside the child where the memory limit holds.
struct Row {
  const char* name;
  std::function<swf::Bytes()> movie;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  // converted to MP4 when given
};

// The table of movies in the order they are run. The functions in it run after this has returned,
// so whatever they use from here must be captured by value.
std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"8-bit PCM of 16 MiB (50 min) in a 1 s movie", [] {
                   swf::Bytes data(kBig);
                   // A square wave with a period of 12 samples, about 459 Hz at 5.5 kHz. 200 and
                   // 56 lie 72 above and below 128, the silent level of unsigned 8-bit samples.
                   for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i / 6) % 2 ? 200 : 56;
                   auto s = sound_of(1, 3, 0, std::move(data), kBig);
                   // Back to 8-bit from the 16-bit that sound_of sets, so that each byte is a
                   // sample and the count of kBig is true: 16 777 216 / 5512.5 is about 3043 s,
                   // the 50 minutes of the name.
                   s.size = 0;
                   return one_second_with(s);
                 }});
  out.push_back({"ADPCM of 16 MiB (3.4 h) in a 1 s movie", [] {
                   swf::Bytes data(kBig);
                   for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
                   // The top two bits of ADPCM data choose the code size, and 0 means 2-bit codes,
                   // the shortest. Four samples to a byte give about 67 million samples, or 3.4
                   // hours at 5.5 kHz.
                   data[0] = 0;
                   return one_second_with(sound_of(1, 1, 0, std::move(data)));
                 }});
  out.push_back({"MP3 of 16 MiB (4.7 h at 8 kbit/s) in a 1 s movie", [] {
                   const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_{}", getpid());
                   std::filesystem::create_directories(dir);
                   const auto second = test::ffmpeg_encode_tone(440, 8000, 1.0, "libmp3lame", "mp3", dir);
                   std::filesystem::remove_all(dir);
                   // MP3 data in a SWF sound starts with a 16-bit seek count, here 0. One coded
                   // second is then repeated whole until kBig is reached, so the end may pass it
                   // by less than one copy.
                   swf::Bytes data = {0, 0};
                   while (data.size() < kBig) data.insert(data.end(), second.begin(), second.end());
                   return one_second_with(sound_of(1, 2, 0, std::move(data)));
                 }});
  // Half a second of a 1000 Hz tone under id 1, copied into each of the rows below that start it.
  const auto click = test::pcm_sound(1, test::tone(1000, 22050, 0.5), 2);
  out.push_back({"20 000 starts in one frame", [=] {
                   return frames_movie(30, 30 * 256, {click}, [](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0)
                       for (int i = 0; i < 20000; ++i) b.add(test::start_sound(1));
                   });
                 }});
  out.push_back({"100 starts on each of 3 000 frames", [=] {
                   return frames_movie(3000, 30 * 256, {click}, [](test::SwfBuilder& b, std::uint32_t) {
                     for (int i = 0; i < 100; ++i) b.add(test::start_sound(1));
                   });
                 }});
  out.push_back({"100 starts, then 100 stops, on each of 3 000 frames", [=] {
                   swf::SoundInfo stop;
                   // A start tag with this flag set starts nothing and instead stops the sound of
                   // that id.
                   stop.sync_stop = true;
                   // Even frames carry the 100 starts and odd frames the 100 stops, so the starts
                   // of one frame are ended by the next.
                   return frames_movie(3000, 30 * 256, {click}, [=](test::SwfBuilder& b, std::uint32_t f) {
                     for (int i = 0; i < 100; ++i) b.add(test::start_sound(1, f % 2 ? stop : swf::SoundInfo{}));
                   });
                 }});
  out.push_back({"3 000 Nellymoser event sounds", [] {
                   std::vector<swf::Tag> sounds;
                   // 64 bytes are one Nellymoser block, which decodes to 256 samples. Every sound
                   // has its own id, so no two starts in this row share a definition.
                   for (std::uint16_t id = 1; id <= 3000; ++id)
                     sounds.push_back(sound_of(id, 6, 2, swf::Bytes(64, 0), 256));
                   // Thirty new ids a frame: frame 0 starts 1 to 30 and frame 99 starts 2971 to
                   // 3000, so each sound is started exactly once.
                   return frames_movie(100, 30 * 256, sounds, [](test::SwfBuilder& b, std::uint32_t f) {
                     for (std::uint16_t i = 1; i <= 30; ++i)
                       b.add(test::start_sound(static_cast<std::uint16_t>(f * 30 + i)));
                   });
                 }});
  out.push_back({"Nellymoser stream, a gap after every block, 10 min", [] {
                   swf::SoundStreamHead head = test::pcm_stream_head(2, false, 768, 6);
                   return frames_movie(6000, 10 * 256, {}, [=](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(head);
                     // 192 bytes are three blocks of 64, matching the 768 samples the head
                     // announces. Odd frames carry nothing, which breaks the stream after each of
                     // its 3000 blocks.
                     if (f % 2 == 0) b.add(swf::SoundStreamBlock{.data = swf::Bytes(192, 0)});
                   });
                 }});
  out.push_back({"120 s Nellymoser sound", [] {
                   std::uint8_t flags = 0;
                   auto data = coded_data("nellymoser", 22050, 120, &flags);
                   // FLV packs the format into the upper four bits of the flags and the rate code
                   // into the two bits below them: 0x6A gives 6 (Nellymoser) and 2 (22 kHz).
                   // Taking both from the packets keeps the tag true to what was encoded.
                   auto s = sound_of(1, static_cast<std::uint8_t>(flags >> 4),
                                     static_cast<std::uint8_t>(flags >> 2 & 3), std::move(data), 22050 * 120);
                   // 1300 frames at 10 fps are 130 s, so the movie outlasts the 120 s sound and
                   // does not cut it.
                   return frames_movie(1300, 10 * 256, {s}, [](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(test::start_sound(1));
                   });
                 }});
  out.push_back({"120 s Speex sound", [] {
                   auto s = test::speex_sound(1, test::tone(440, 16000, 120), 16000 * 120);
                   return frames_movie(1300, 10 * 256, {s}, [](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(test::start_sound(1));
                   });
                 }});
  // FFmpeg's encoder writes a packet a frame, each filled to its byte: joined, as a sound's data
  // or five to a block.
  out.push_back({"120 s Speex sound of FFmpeg's packets, joined", [] {
                   // Format 11 is Speex, which is 16 kHz whatever the rate code says, so the count
                   // is 16 000 samples a second.
                   auto s = sound_of(1, 11, 0, coded_data("libspeex", 16000, 120, nullptr), 16000 * 120);
                   return frames_movie(1300, 10 * 256, {s}, [](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(test::start_sound(1));
                   });
                 }});
  out.push_back({"10 000-frame stream clip at 10 000 depths", [] {
                   // One 8-bit sample (one byte) in each frame's block.
                   auto head = test::pcm_stream_head(0, false, 1);
                   // Marks the stream's samples as 8-bit; as 16-bit ones, a block of one byte
                   // would not hold a whole sample.
                   head.stream_size = 0;
                   // The samples alternate between 200 and 56 from frame to frame, so the stream
                   // is not silence.
                   return clip_at_depths(10000, 10000, {}, {head}, [](std::uint16_t f) -> swf::Tag {
                     return swf::SoundStreamBlock{.data = swf::Bytes{static_cast<std::uint8_t>(f % 2 ? 200 : 56)}};
                   });
                 }});
  out.push_back({"10 000-frame clip starting a sound, 10 000 depths", [=] {
                   return clip_at_depths(10000, 10000, {click}, {},
                                         [](std::uint16_t) -> swf::Tag { return test::start_sound(1); });
                 }});
  out.push_back({"120 s Speex stream of FFmpeg's packets, 5 a block", [] {
                   const swf::SoundStreamHead head = test::pcm_stream_head(0, false, 1600, 11);
                   const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_{}", getpid());
                   std::filesystem::create_directories(dir);
                   const auto packets =
                       test::flv_audio_packets(test::ffmpeg_encode_tone(440, 16000, 120, "libspeex", "flv", dir));
                   std::filesystem::remove_all(dir);
                   return frames_movie(1300, 10 * 256, {}, [&](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(head);
                     swf::SoundStreamBlock block;
                     // Frame f takes packets 5f to 5f + 4, so frame 1 takes 5 to 9. Past the last
                     // packet the loop does not run and the frame gets no block.
                     for (std::size_t p = 5 * std::size_t{f}; p < std::min(packets.size(), 5 * std::size_t{f} + 5); ++p)
                       block.data.insert(block.data.end(), packets[p].data.begin(), packets[p].data.end());
                     if (!block.data.empty()) b.add(block);
                   });
                 }});
  out.push_back({"120 s Speex stream of 5-frame blocks", [] {
                   const swf::SoundStreamHead head = test::pcm_stream_head(0, false, 1600, 11);
                   // Blocks of five 20 ms Speex frames hold 0.1 s, or 1600 samples: one movie
                   // frame at 10 fps, as the head says.
                   const auto blocks = test::speex_packets(test::tone(440, 16000, 120), 5);
                   return frames_movie(1300, 10 * 256, {}, [&](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(head);
                     // The movie has more frames than the tone has blocks, so the last frames go
                     // without one.
                     if (f < blocks.size()) b.add(swf::SoundStreamBlock{.data = blocks[f]});
                   });
                 }});
  out.push_back({"3 000 one-frame Speex sounds", [] {
                   // 0.02 s at 16 kHz is 320 samples, exactly one Speex frame.
                   const auto frame = test::tone(440, 16000, 0.02);
                   std::vector<swf::Tag> sounds;
                   for (std::uint16_t id = 1; id <= 3000; ++id) sounds.push_back(test::speex_sound(id, frame, 320));
                   return frames_movie(100, 30 * 256, sounds, [](test::SwfBuilder& b, std::uint32_t f) {
                     for (std::uint16_t i = 1; i <= 30; ++i)
                       b.add(test::start_sound(static_cast<std::uint16_t>(f * 30 + i)));
                   });
                 }});
  out.push_back({"Speex stream, a gap after each of 5 000 blocks", [] {
                   const swf::SoundStreamHead head = test::pcm_stream_head(0, false, 1600, 11);
                   // The 0.1 s tone is encoded once and its block reused on every even frame, so
                   // building the movie stays cheap.
                   const swf::Bytes block = test::speex_packets(test::tone(440, 16000, 0.1), 5).front();
                   return frames_movie(10000, 10 * 256, {}, [&](test::SwfBuilder& b, std::uint32_t f) {
                     if (f == 0) b.add(head);
                     if (f % 2 == 0) b.add(swf::SoundStreamBlock{.data = block});
                   });
                 }});
  // Sounds whose tag gives no sample count, all started at once: 32 play, the rest are dropped.
  const auto countless_mp3 = [](std::uint16_t sounds, std::uint32_t seconds) {
    // Copies both numbers, since the returned function outlives this call.
    return [=] {
      const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_{}", getpid());
      std::filesystem::create_directories(dir);
      const auto second = test::ffmpeg_encode("sine=frequency=440:sample_rate=44100:duration=1,pan=stereo|c0=c0|c1=c0",
                                              "libmp3lame", "mp3", dir, "second.mp3", {"-b:a", "32k"});
      std::filesystem::remove_all(dir);
      std::vector<swf::Tag> defs;
      for (std::uint16_t id = 1; id <= sounds; ++id) {
        auto s = test::mp3_sound(id, 3, second, seconds);
        // Marks the sound as stereo, to agree with the two channels FFmpeg was asked for.
        s.type = 1;
        defs.push_back(std::move(s));
      }
      // Ten seconds more than the sounds: 120 s of sound gives 1300 frames, 60 s gives 700.
      return frames_movie((seconds + 10) * 10, 10 * 256, defs, [=](test::SwfBuilder& b, std::uint32_t f) {
        if (f == 0)
          for (std::uint16_t id = 1; id <= sounds; ++id) b.add(test::start_sound(id));
      });
    };
  };
  out.push_back({"100 count-less MP3 sounds of 120 s", countless_mp3(100, 120)});
  out.push_back({"400 count-less MP3 sounds of 60 s", countless_mp3(400, 60)});
  const auto looped_tone = [] {
    swf::SoundInfo i;
    // The largest 16-bit count. With a tone of one second that is 65 535 s of sound, enough for
    // the longest movie below at 1 fps.
    i.loop_count = 65535;
    return i;
  }();
  // A long movie at 1 fps whose looped tone starts at once, of which only a short range is converted.
  const auto long_looped_movie = [=](std::uint32_t frames) {
    return [=] {
      return frames_movie(frames, 256, {test::pcm_sound(1, test::tone(440, 22050, 1.0), 2)},
                          [=](test::SwfBuilder& b, std::uint32_t f) {
                            if (f == 0) b.add(test::start_sound(1, looped_tone));
                          });
    };
  };
  out.push_back({"5 000 frames at 1 fps, frames 0-10 to MP4", long_looped_movie(5000), std::pair{0u, 10u}});
  out.push_back({"65 535 frames at 1 fps, frames 100-200 to MP4", long_looped_movie(65535), std::pair{100u, 200u}});
  return out;
}

// The row's work in the child: answers the outcome text.
std::string run_row(const Row& row, const swf::Bytes& movie, const std::filesystem::path& dir) {
  // Rows without a range only build the track; rows with one go through the whole conversion. A
  // failure comes back as text, so to the parent a refused movie is a finished row and not a
  // crashed child.
  if (!row.range) {
    auto made = extract_sound_track(movie, dir / "track.wav", AppSettings{});
    if (!made) return "failed: " + made.error().error.display();
    // The size alone would not tell a silent track from a sounding one, so the seconds of audible
    // sound on one channel are given beside it.
    return fmt::format("WAV of {:.1f} MiB, sound heard for {:.1f} s",
                       std::filesystem::file_size(dir / "track.wav") / 1048576.0,
                       test::loud_seconds(test::wav_channel(dir / "track.wav"), 48000));
  }
  AppSettings app;
  // The MP4 lands in the row's own directory, which the parent removes with everything in it.
  app.output_dir = dir;
  ConvertSettings s;
  s.output_format = OutputFormat::Mp4;
  s.start_frame = row.range->first;
  s.end_frame = row.range->second;
  auto control = std::make_shared<RunControl>();
  test::ReportedJob job;
  auto out = run_conversion(control, movie, "hostile", s, app, std::nullopt, job.reporter,
                            RunServices{default_render_engine_factory(), default_frame_sink_factory()});
  if (!out) return "failed: " + out.error().display();
  return fmt::format("MP4 of {:.1f} KiB", std::filesystem::file_size(*out) / 1024.0);
}

// How soon a cancel ends the track's work, set `ms` milliseconds into it: the track of ten minutes
// of 32 looped sounds, or (`flood`) of 100 s with 100 starts of a sound in each of 3 000 frames.
int time_cancel(unsigned ms, bool flood) {
  swf::SoundInfo looped;
  // 65 535 loops of half a second are over nine hours, so the sounds never run out within the ten
  // minutes.
  looped.loop_count = 65535;
  std::vector<swf::Tag> sounds;
  const std::uint16_t count = flood ? 1 : 32;
  for (std::uint16_t id = 1; id <= count; ++id)
    sounds.push_back(test::pcm_sound(id, test::tone(200 + 10 * id, 22050, 0.5), 2));
  const auto movie = flood ? frames_movie(3000, 30 * 256, sounds,
                                          [](test::SwfBuilder& b, std::uint32_t) {
                                            for (int i = 0; i < 100; ++i) b.add(test::start_sound(1));
                                          })
                           : frames_movie(6000, 10 * 256, sounds, [&](test::SwfBuilder& b, std::uint32_t f) {
                               if (f == 0) {
                                 for (std::uint16_t id = 1; id <= 32; ++id) b.add(test::start_sound(id, looped));
                               }
                             });
  const auto wav = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_cancel_{}.wav", getpid());
  // Shared with the worker, which gets its address; it must stay alive until the join.
  std::atomic<bool> stop{false};
  std::string outcome;
  bench::Clock::time_point ended;
  const auto t0 = bench::Clock::now();
  std::thread worker([&] {
    auto made = extract_sound_track(movie, wav, AppSettings{}, &stop);
    // The time is taken before the outcome text is made, so that formatting does not count.
    ended = bench::Clock::now();
    outcome = made ? "finished before the cancel" : made.error().error.display();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Read just before the flag is set, so the measured time covers the whole reaction. If the track
  // was done earlier, the difference printed below is negative and the outcome says so.
  const auto cancelled = bench::Clock::now();
  stop = true;
  // Only after the join may `ended` and `outcome` be read here, as the worker writes them without
  // a lock.
  worker.join();
  std::error_code ec;
  std::filesystem::remove(wav, ec);
  std::printf("cancel %u ms into the track: ended %.3f s after the cancel (%.3f s in all): %s\n", ms,
              std::chrono::duration<double>(ended - cancelled).count(),
              std::chrono::duration<double>(ended - t0).count(), outcome.c_str());
  return 0;
}

// The onsets of each movie's track, one line per movie.
int print_onsets(int argc, char** argv, int first) {
  // One WAV path serves all the movies in turn, so each track must be read before the next is
  // built. A movie that fails gets a line with the reason and the rest still run.
  const auto wav = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_onsets_{}.wav", getpid());
  for (int i = first; i < argc; ++i) {
    auto bytes = read_file_bytes(argv[i]);
    if (!bytes) {
      std::printf("%s: cannot be read\n", argv[i]);
      continue;
    }
    auto made = extract_sound_track(*bytes, wav, AppSettings{});
    if (!made) {
      std::printf("%s: %s\n", argv[i], made.error().error.display().c_str());
      continue;
    }
    const auto left = test::wav_channel(wav, 0);
    std::vector<std::string> times;
    for (double t : test::onsets(left, 48000)) times.push_back(fmt::format("{:.3f}", t));
    // The track's length follows from its samples at 48 kHz: 480 000 of them are 10 s.
    std::printf("%s: %.3f s, onsets %s\n", argv[i], left.size() / 48000.0,
                fmt::format("{}", fmt::join(times, " ")).c_str());
  }
  std::error_code ec;
  std::filesystem::remove(wav, ec);
  return 0;
}

// The steady-tone streams of the support's table, one line each.
int print_steady(double seconds, const std::string& only, const std::filesystem::path& keep) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_steady_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto wav = dir / "track.wav";
  std::printf("%-46s %10s %9s %8s %10s %12s\n", "stream", "dropouts/s", "longest", "seam", "start", "marker");
  for (const test::SteadyStream& row : test::steady_stream_rows()) {
    // An empty `only` lets every stream through; otherwise the name must contain it, with upper
    // and lower case told apart.
    if (!only.empty() && row.name.find(only) == std::string::npos) continue;
    const test::SteadyMovie movie = test::steady_stream_movie(row, seconds, dir);
    auto made = extract_sound_track(movie.movie, wav, AppSettings{});
    if (!made) {
      std::printf("%-46s %s\n", row.name.c_str(), made.error().error.display().c_str());
      continue;
    }
    const auto left = test::wav_channel(wav, 0);
    if (!keep.empty()) {
      // Copied under the stream's name before the next one overwrites track.wav. The directory
      // `keep` must already exist, since copy_file does not create it.
      std::filesystem::copy_file(wav, keep / (row.name + ".wav"), std::filesystem::copy_options::overwrite_existing);
    }
    const test::SteadyTrack m = test::measure_steady_track(left, movie);
    // The start and the marker's offset are in seconds and printed as milliseconds, the offset
    // always with its sign to show whether the marker is early or late.
    std::printf("%-46s %10.2f %6.2f ms %8.4f %7.2f ms %+9.2f ms\n", row.name.c_str(),
                m.steady.dropouts / (movie.tone_end - 0.15), m.steady.longest_dropout_ms, m.steady.worst_seam,
                1000 * m.start, 1000 * m.marker_offset);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

// The first special mode found runs at once and its status ends the program, so options after its
// own arguments are not looked at. Without one, the chosen rows run one after another, each in its
// own child, and the status is 0 even if some were cut off.
int main(int argc, char** argv) {
  std::string only;
  unsigned seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cancel-after") == 0 && i + 1 < argc) {
      log::set_max_level(log::Level::Error);
      // --flood counts only directly after the milliseconds.
      const bool flood = i + 2 < argc && std::strcmp(argv[i + 2], "--flood") == 0;
      return time_cancel(static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10)), flood);
    }
    if (std::strcmp(argv[i], "--track") == 0 && i + 2 < argc) {
      auto bytes = read_file_bytes(argv[i + 1]);
      if (!bytes) return 1;
      auto made = extract_sound_track(*bytes, argv[i + 2], AppSettings{});
      if (!made) std::fprintf(stderr, "%s\n", made.error().error.display().c_str());
      return made ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--onsets") == 0) {
      log::set_max_level(log::Level::Error);
      return print_onsets(argc, argv, i + 1);
    }
    if (std::strcmp(argv[i], "--steady") == 0) {
      log::set_max_level(log::Level::Error);
      // Text that is not a number reads as 0, and the next line turns 0 or less into 60 s.
      const double length = i + 1 < argc ? std::strtod(argv[i + 1], nullptr) : 60.0;
      return print_steady(length > 0 ? length : 60.0, i + 2 < argc ? argv[i + 2] : "", i + 3 < argc ? argv[i + 3] : "");
    }
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // Text that is not a number reads as 0, and alarm(0) sets no alarm, so the rows then run
      // without a time limit.
      seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: sound_hostile_bench [--only NAME] [--seconds S]\n");
      return 2;
    }
  }
  log::set_max_level(log::Level::Error);
  std::printf("%-52s %10s %9s  %s\n", "movie", "peak MiB", "seconds", "outcome");
  for (const Row& row : rows()) {
    if (!only.empty() && std::string(row.name).find(only) == std::string::npos) continue;
    // Made by the parent and named after its process id, so the parent can clear it even when the
    // child was killed halfway.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("sound_hostile_row_{}", getpid());
    std::filesystem::create_directories(dir);
    const auto outcome = test::run_in_limited_child(kLimit, [&](const auto& send) {
      // Built before the alarm and the clock start, so the seconds cover the sound work only. The
      // memory limit already holds here.
      const swf::Bytes movie = row.movie();
      // At the time limit the child's whole process group goes, the FFmpeg runs it started too.
      setpgid(0, 0);
      // Installed after the child has left the bench's process group; signalling group 0 before
      // that would kill the bench as well.
      std::signal(SIGALRM, [](int) { kill(0, SIGKILL); });
      alarm(seconds);
      const auto t0 = bench::Clock::now();
      const std::string result = run_row(row, movie, dir);
      // Three fields split by bars: seconds, movie bytes and the outcome. The outcome comes last,
      // so bars within it do no harm.
      send(fmt::format("{:.2f}|{}|{}", bench::seconds_since(t0), movie.size(), result));
      return 0;
    });
    std::filesystem::remove_all(dir);
    std::string secs = "?", outcome_text;
    // SIGKILL is what the alarm handler sends, so it is read as the time limit. Other signals,
    // such as an abort when memory runs out, fall to the next branch.
    if (outcome.signal == SIGKILL) {
      secs = fmt::format("> {}", seconds);
      outcome_text = "cut off by the time limit";
    } else if (outcome.exit_code != 0 || outcome.message.empty()) {
      outcome_text = outcome.signal != 0 ? fmt::format("ended by signal {} (> 4 GiB?)", outcome.signal)
                                         : fmt::format("exit {}: {}", outcome.exit_code, outcome.message);
    } else {
      std::string message = outcome.message;
      while (!message.empty() && message.back() == '\n') message.pop_back();
      // "1.25|2048000|WAV of 5.0 MiB" gives 1.25 seconds, 2048 KB and the WAV text.
      const auto bar = message.find('|'), bar2 = message.find('|', bar + 1);
      secs = message.substr(0, bar);
      outcome_text = fmt::format("{} KB movie, {}", std::stoul(message.substr(bar + 1, bar2 - bar - 1)) / 1000,
                                 message.substr(bar2 + 1));
    }
    std::printf("%-52s %10.0f %9s  %s\n", row.name, outcome.peak_rss_kib / 1024.0, secs.c_str(), outcome_text.c_str());
    // Shows each row as soon as it ends, even through a pipe, and leaves no buffered text for the
    // next child to inherit and print again.
    std::fflush(stdout);
  }
  return 0;
}

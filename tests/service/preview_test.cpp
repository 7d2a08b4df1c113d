// The preview thread: frame positions, load failures that keep the shown movie, the sound file,
// the stage bound, answers to requests whose work throws, and a shutdown that leaves no sender
// waiting.
#include "service/preview.h"

#include "base/unique_fd.h"
#include "engine/image/image_codec.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/pipeline/sound_track.h"
#include "support/env.h"
#include "support/fake_render_engine.h"
#include "support/paths.h"
#include "support/preview_movies.h"
#include "support/run_fixtures.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::PreviewMovie;

class Preview : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_DATA_HOME", (dir_.path() / "data").string()); }

  fs::path movie(const std::string& name, PreviewMovie m = {}) {
    return test::write_preview_movie(dir_.path() / name, m);
  }
  fs::path write_movie(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  PreviewConfig fake(test::FakeEngineOptions options = {}) { return {test::fake_engine_factory(log_, options), {}}; }

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::shared_ptr<test::FakeEngineLog> log_ = std::make_shared<test::FakeEngineLog>();
};

std::uint32_t frame_of(const Result<PreviewFrame>& f) { return f ? f->frame : 0xFFFFFFFFu; }

// Fake engine options with one field set.
template <class T>
test::FakeEngineOptions with(std::optional<T> test::FakeEngineOptions::*field, T value) {
  test::FakeEngineOptions o;
  o.*field = std::move(value);
  return o;
}

TEST(PreviewPicture, SizesKeepTheLongerSideAtMost1280WithEvenSides) {
  struct Row {
    std::uint32_t w, h, want_w, want_h;
  };
  const Row rows[] = {{1920, 1080, 1280, 720}, {2000, 1001, 1280, 640},  {550, 400, 550, 400},    {3000, 100, 1280, 42},
                      {1281, 1, 1280, 2},      {1280, 1280, 1280, 1280}, {2000, 1500, 1280, 960}, {0, 0, 1, 1},
                      {100000, 3, 1280, 2},    {1, 4294967295u, 2, 1280}};
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{}x{}", r.w, r.h));
    EXPECT_EQ(preview_picture_size(r.w, r.h), (RenderSize{r.want_w, r.want_h}));
  }
}

TEST(PreviewPicture, NearestNeighbourSamplesTheRenderedPixels) {
  RenderedFrame big{{}, 0.0, 7, 2560, 1600};
  big.rgba.resize(std::size_t{2560} * 1600 * 4);
  for (std::size_t p = 0; p < big.rgba.size() / 4; ++p) {
    const std::uint32_t x = p % 2560, y = static_cast<std::uint32_t>(p / 2560);
    big.rgba[p * 4] = static_cast<std::uint8_t>(x);
    big.rgba[p * 4 + 1] = static_cast<std::uint8_t>(x >> 8);
    big.rgba[p * 4 + 2] = static_cast<std::uint8_t>(y);
    big.rgba[p * 4 + 3] = static_cast<std::uint8_t>(y >> 8);
  }
  const PreviewFrame f = to_preview_frame(big);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 800u);
  EXPECT_EQ(f.frame, 7u);
  ASSERT_EQ(f.rgba.size(), std::size_t{1280} * 800 * 4);
  for (auto [x, y] : {std::pair{0u, 0u}, {1u, 0u}, {639u, 401u}, {1279u, 799u}}) {
    SCOPED_TRACE(fmt::format("{},{}", x, y));
    const std::uint8_t* px = &f.rgba[(std::size_t{y} * 1280 + x) * 4];
    EXPECT_EQ(px[0] | px[1] << 8, static_cast<int>(x * 2560 / 1280));
    EXPECT_EQ(px[2] | px[3] << 8, static_cast<int>(y * 1600 / 800));
  }

  // A buffer shorter than its size claims: the missing pixels stay transparent black.
  RenderedFrame short_one{std::vector<std::uint8_t>(4 * 2000, 255), 0.0, 0, 2000, 2};
  const PreviewFrame s = to_preview_frame(short_one);
  ASSERT_EQ(s.width, 1280u);
  ASSERT_EQ(s.height, 2u);
  EXPECT_EQ(s.rgba[4 * 10], 255);
  EXPECT_EQ(s.rgba[(1280 + 10) * 4], 0);

  // At its own size the picture is the rendered buffer itself.
  RenderedFrame small{std::vector<std::uint8_t>(64 * 48 * 4, 9), 0.0, 3, 64, 48};
  const std::uint8_t* pixels = small.rgba.data();
  const PreviewFrame same = to_preview_frame(std::move(small));
  EXPECT_EQ(same.rgba.data(), pixels);
}

TEST_F(Preview, StepsWrapAndSeeksClampOnTheEngineFrameCount) {
  struct Row {
    const char* what;
    std::uint32_t total;
    std::vector<std::string> steps;    // "a" advance, "sN" seek to N
    std::vector<std::uint32_t> shown;  // the frame after each step
  };
  const std::vector<Row> rows = {
      {"ten frames", 10, {"a", "s8", "a", "a", "s1000", "s5", "a"}, {1, 8, 9, 0, 9, 5, 6}},
      {"one frame", 1, {"a", "a", "s3"}, {0, 0, 0}},
      {"no frames", 0, {"a", "s1000", "a"}, {0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PreviewThread thread(fake(with(&test::FakeEngineOptions::total_frames, row.total)));
    PreviewService preview = thread.service();
    ASSERT_TRUE(preview.load(movie("m.swf").string()));
    EXPECT_EQ(frame_of(preview.get_frame()), 0u);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(row.steps[i]);
      if (row.steps[i] == "a") {
        auto f = preview.advance();
        ASSERT_TRUE(f) << f.error().display();
        EXPECT_EQ(f->frame, row.shown[i]);
      } else {
        ASSERT_TRUE(preview.seek(static_cast<std::uint32_t>(std::stoul(row.steps[i].substr(1)))));
      }
      auto f = preview.get_frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->frame, row.shown[i]);
      // The picture shows the frame it names (the fake engine's colour per prepared frame).
      if (row.total > 0) {
        EXPECT_EQ(f->rgba[0], test::fake_frame_color(row.shown[i])[0]);
      }
    }
  }
}

TEST_F(Preview, FrameRequestsServeOnlyTheMovieOfTheirIdAndStepSkipAndWrap) {
  PreviewThread thread(fake(with(&test::FakeEngineOptions::total_frames, 10u)));
  PreviewService preview = thread.service();
  using K = PreviewStep::Kind;
  EXPECT_EQ(preview.frame("0b7d6a52-6c1e-4b8e-9c3a-2f4d5e6f7a8b", {}).error().display(),
            "SWF runtime error: Preview 0b7d6a52-6c1e-4b8e-9c3a-2f4d5e6f7a8b is not loaded");
  const auto first = preview.load(movie("a.swf").string());
  ASSERT_TRUE(first);
  struct Row {
    PreviewStep step;
    std::uint32_t shown;
  };
  const Row rows[] = {{{K::Current, 0}, 0}, {{K::Next, 0}, 1}, {{K::To, 6}, 6},   {{K::To, 6}, 6},
                      {{K::To, 2}, 2},      {{K::To, 99}, 9},  {{K::Next, 0}, 0}, {{K::To, 0}, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("step {} frame {}", static_cast<int>(r.step.kind), r.step.frame));
    auto f = preview.frame(first->id, r.step);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->frame, r.shown);
    EXPECT_EQ(f->rgba[0], test::fake_frame_color(r.shown)[0]);
    EXPECT_EQ(frame_of(preview.get_frame()), r.shown) << "the preview stands where the request left it";
  }
  // Skipping ahead prepares the wanted frame alone, not those in between.
  const auto before = log_->prepared_frames().size();
  ASSERT_TRUE(preview.frame(first->id, {K::To, 5}));
  EXPECT_EQ(log_->prepared_frames().size(), before + 1);

  // Once another movie is loaded, a request made for the first one neither shows nor moves it.
  const auto second = preview.load(movie("b.swf").string());
  ASSERT_TRUE(second);
  EXPECT_FALSE(preview.frame(first->id, {K::Next, 0}));
  EXPECT_EQ(frame_of(preview.get_frame()), 0u);
  EXPECT_EQ(frame_of(preview.frame(second->id, {K::Next, 0})), 1u);
  preview.unload();
  EXPECT_FALSE(preview.frame(second->id, {}));
}

TEST_F(Preview, WithoutAMovieOnlyTheSoundPathAndUnloadAnswerCalmly) {
  PreviewThread thread(fake());
  PreviewService preview = thread.service();
  EXPECT_EQ(preview.get_frame().error().display(), "SWF runtime error: No SWF loaded for preview");
  EXPECT_EQ(preview.advance().error().display(), "SWF runtime error: No SWF loaded");
  EXPECT_EQ(preview.seek(3).error().display(), "SWF runtime error: No SWF loaded");
  EXPECT_EQ(preview.audio_path(), std::nullopt);
  preview.unload();
  preview.unload();
  EXPECT_EQ(preview.audio_path(), std::nullopt);
}

TEST_F(Preview, AFailedLoadKeepsTheShownMovieButNotItsSound) {
  const fs::path sound = movie("sound.swf", {.frames = 4, .sound = true});
  const fs::path bad = dir_.path() / "bad.swf";
  test::write_text(bad, "not a movie at all");
  fs::create_directories(dir_.path() / "folder.swf");
  struct Row {
    const char* what;
    test::FakeEngineOptions options;
    fs::path path;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"missing file",
       {},
       dir_.path() / "none.swf",
       "SWF parse error: Failed to read preview file: No such file or directory (os error 2)"},
      {"a folder", {}, dir_.path() / "folder.swf", "SWF parse error: Failed to read preview file: "},
      {"not a movie", {}, bad, "SWF parse error: Invalid SWF signature"},
      {"no engine", with(&test::FakeEngineOptions::create_error, AppError::render("no renderer")), sound,
       "Render error: Preview render engine failed: Render error: no renderer"},
      {"load fails", with(&test::FakeEngineOptions::load_error, AppError::swf_parse("SWF parsing failed: x")), sound,
       "SWF parse error: SWF parsing failed: x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The first load's engine is the real one; a second engine of the row's kind follows.
    int made = 0;
    auto fake_engines = test::fake_engine_factory(log_, row.options);
    PreviewThread thread({[&](std::uint32_t w, std::uint32_t h) {
                            return made++ == 0 ? test::fake_engine_factory(log_)(w, h) : fake_engines(w, h);
                          },
                          {}});
    PreviewService preview = thread.service();
    ASSERT_TRUE(preview.load(sound.string()));
    ASSERT_TRUE(preview.seek(2));
    ASSERT_TRUE(preview.audio_path());
    ASSERT_TRUE(fs::exists(thread.sound_file()));

    auto failed = preview.load(row.path.string());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(row.error)) << failed.error().display();
    EXPECT_EQ(preview.audio_path(), std::nullopt);
    EXPECT_FALSE(fs::exists(thread.sound_file()));
    EXPECT_EQ(frame_of(preview.get_frame()), 2u);
    EXPECT_EQ(frame_of(preview.advance()), 3u);
  }
}

TEST_F(Preview, SoundIsExtractedPerMovieAndRemovedByTheNextLoadAndByUnload) {
  PreviewThread thread(fake());
  PreviewService preview = thread.service();
  const auto with_sound = movie("sound.swf", {.frames = 4, .sound = true});
  const auto info = preview.load(with_sound.string());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->has_audio);
  EXPECT_EQ(preview.audio_path(), thread.sound_file().string());
  EXPECT_GT(fs::file_size(thread.sound_file()), 44u);

  const auto again = preview.load(with_sound.string());
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, info->id);

  ASSERT_TRUE(preview.load(movie("silent.swf").string()));
  EXPECT_EQ(preview.audio_path(), std::nullopt);
  EXPECT_FALSE(fs::exists(thread.sound_file()));

  ASSERT_TRUE(preview.load(with_sound.string()));
  ASSERT_TRUE(preview.audio_path());
  preview.unload();
  EXPECT_EQ(preview.audio_path(), std::nullopt);
  EXPECT_FALSE(fs::exists(thread.sound_file()));
  EXPECT_EQ(preview.get_frame().error().display(), "SWF runtime error: No SWF loaded for preview");
  EXPECT_EQ(log_->engines_alive.load(), 0);
}

// The preview plays the same track the conversion makes: the sounds where the timeline starts
// them, not merely some sound of the movie.
TEST_F(Preview, TheSoundIsTheConversionsTrack) {
  test::SwfBuilder b;
  b.frame_rate(10 * 256).add(test::pcm_sound(1, test::tone(440, 22050, 0.3), 2));
  for (std::uint16_t f = 0; f < 30; ++f) {
    if (f == 12 || f == 20) b.add(test::start_sound(1));
    b.show_frame();
  }
  const auto bytes = b.end().fws();
  const fs::path file = dir_.path() / "timed.swf";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const fs::path conversion_track = dir_.path() / "conversion.wav";
  ASSERT_TRUE(extract_audio(bytes, conversion_track, AppSettings{}));

  PreviewThread thread(fake());
  PreviewService preview = thread.service();
  ASSERT_TRUE(preview.load(file.string()));
  ASSERT_EQ(preview.audio_path(), thread.sound_file().string());
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(thread.sound_file()), read(conversion_track));
  const auto onsets = test::onsets(test::wav_channel(thread.sound_file()), 48000);
  ASSERT_EQ(onsets.size(), 2u);
  EXPECT_NEAR(onsets[0], 1.2, 0.1);
  EXPECT_NEAR(onsets[1], 2.0, 0.1);
}

// A movie longer than the preview's sound (20 000 frames at 1 fps, here against a bound of 5 s)
// has its sound file cut at the bound, with the sounds before it where the timeline starts them;
// a movie within the bound has its whole track.
TEST_F(Preview, ALongMoviesSoundIsCutAtTheBoundAndKeepsItsPlace) {
  const auto movie_of = [](std::uint16_t frames) {
    test::SwfBuilder b;
    b.frame_rate(256).frame_count(frames).add(test::pcm_sound(1, test::tone(440, 22050, 0.3), 2));
    for (std::uint16_t f = 0; f < 4; ++f) {
      if (f == 0 || f == 3) b.add(test::start_sound(1));
      b.show_frame();
    }
    return b.end().fws();
  };
  struct Row {
    const char* what;
    std::uint16_t frames;
    double seconds;
  } rows[] = {{"longer than the bound", 20000, 5}, {"within it", 4, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PreviewConfig config = fake();
    config.sound_seconds = 5;
    PreviewThread thread(std::move(config));
    PreviewService preview = thread.service();
    ASSERT_TRUE(preview.load(write_movie(fmt::format("movie{}.swf", row.frames), movie_of(row.frames)).string()));
    ASSERT_EQ(preview.audio_path(), thread.sound_file().string());
    EXPECT_EQ(fs::file_size(thread.sound_file()), 44 + static_cast<std::uint64_t>(row.seconds * 48000 * 4));
    const auto onsets = test::onsets(test::wav_channel(thread.sound_file()), 48000);
    ASSERT_EQ(onsets.size(), 2u);
    EXPECT_NEAR(onsets[0], 0.0, 0.01);
    EXPECT_NEAR(onsets[1], 3.0, 0.01);
  }
}

// A movie whose header gives no rate has its sound placed at the rate its pictures play at: the
// one the conversion uses, which the page paces such a movie at too.
TEST_F(Preview, AMovieWithoutARateHasItsSoundPlacedAtTheUnstatedRate) {
  test::SwfBuilder b;
  b.frame_rate(0).add(test::pcm_sound(1, test::tone(440, 22050, 0.3), 2));
  for (std::uint16_t f = 0; f < 40; ++f) {
    if (f == 15) b.add(test::start_sound(1));
    b.show_frame();
  }
  const fs::path file = write_movie("unstated.swf", b.end().fws());
  PreviewThread thread(fake());
  PreviewService preview = thread.service();
  const auto info = preview.load(file.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fps, 0.0);
  ASSERT_EQ(preview.audio_path(), thread.sound_file().string());
  const auto onsets = test::onsets(test::wav_channel(thread.sound_file()), 48000);
  ASSERT_EQ(onsets.size(), 1u);
  EXPECT_NEAR(onsets[0], 15 / kUnstatedFrameRate, 0.01);
  EXPECT_EQ(kUnstatedFrameRate, 30.0);
}

// A new load, an unload and the thread's stop each end a sound build under way; the thread
// answers meanwhile, and the next movie's sound arrives. The builds: one that runs until it is
// told to stop, and the real track of an hour-long movie, which must end long before it is
// written out.
TEST_F(Preview, ALoadAnUnloadOrAStopEndsASoundBuildUnderWay) {
  enum class End { Load, Unload, Stop };
  struct Row {
    const char* what;
    End end;
    bool real;
  };
  const Row rows[] = {{"new load", End::Load, false},
                      {"unload", End::Unload, false},
                      {"stop", End::Stop, false},
                      {"new load, real track", End::Load, true}};
  // An hour at 1 frame a second with a looping tone: 691 MB of track.
  test::SwfBuilder b;
  swf::SoundInfo looped;
  looped.loop_count = 65535;
  b.frame_rate(256).frame_count(3600).add(test::pcm_sound(1, test::tone(440, 22050, 1.0), 2));
  b.add(test::start_sound(1, looped)).show_frame();
  const fs::path hour = write_movie("hour.swf", b.end().fws());
  const std::uint64_t whole_track = 3600ull * 48000 * 4;
  const fs::path short_movie = movie("short.swf", {.frames = 4, .sound = true});
  const fs::path folder = dir_.path() / "data" / "kestrel" / "preview";

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> waiting{0}, ended{0};
    std::atomic<bool> told_to_stop{false};
    PreviewConfig config = fake();
    if (!row.real) {
      // The hour-long movie's build waits for its stop; every other build is the real one.
      config.make_sound = [&](MovieBytes bytes, const fs::path& wav, const AppSettings& settings,
                              const std::atomic<bool>* stop) -> Status {
        if (bytes.size() != fs::file_size(hour)) return extract_audio(bytes, wav, settings, stop);
        ++waiting;
        const bool told = test::eventually([&] { return stop && stop->load(); });
        told_to_stop = told;
        ++ended;
        if (!told) return {};
        return std::unexpected(AppError::audio("Sound track stopped"));
      };
    }
    auto thread = std::make_unique<PreviewThread>(std::move(config));
    PreviewService preview = thread->service();
    ASSERT_TRUE(preview.load(hour.string()));
    // Under way: the fake build has begun, or the real one is writing its track.
    std::uint64_t largest = 0;
    const auto part_size = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".part") return std::optional<std::uint64_t>(fs::file_size(it->path(), ec));
      }
      return std::optional<std::uint64_t>();
    };
    ASSERT_TRUE(test::eventually([&] { return row.real ? part_size().value_or(0) > 0 : waiting.load() == 1; }));
    // The thread answers pictures while the build runs.
    EXPECT_EQ(frame_of(preview.get_frame()), 0u);

    const auto asked_to_end = std::chrono::steady_clock::now();
    switch (row.end) {
      case End::Load: ASSERT_TRUE(preview.load(short_movie.string())); break;
      case End::Unload: preview.unload(); break;
      case End::Stop: thread->shutdown(); break;
    }
    // The build ends by itself: its part file goes, and a real one stops far short of its track.
    EXPECT_TRUE(test::eventually([&] {
      const auto size = part_size();
      largest = std::max(largest, size.value_or(0));
      return !size && (row.real || ended.load() == 1);
    }));
    EXPECT_LT(largest, whole_track / 4);
    std::cout << "[Preview] " << row.what << ": the build ended "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked_to_end).count()
              << " ms after it was asked to, having written " << largest / 1024 << " KiB\n";
    EXPECT_EQ(told_to_stop.load(), !row.real);
    if (row.end == End::Load) {
      ASSERT_EQ(preview.audio_path(), thread->sound_file().string());
      EXPECT_EQ(test::wav_layout(thread->sound_file()).first, 48000u);
      EXPECT_LT(fs::file_size(thread->sound_file()), 2u << 20);
      EXPECT_EQ(frame_of(preview.advance()), 1u);
    } else {
      EXPECT_EQ(preview.audio_path(), std::nullopt);
      EXPECT_FALSE(fs::exists(thread->sound_file()));
    }
  }
}

// A request for the sound waits for its build, without a thread of its own: the build answers it
// when it ends, with the file once the track is whole, with none when it failed or was stopped.
TEST_F(Preview, ASoundRequestIsAnsweredWhenItsBuildEnds) {
  struct Row {
    const char* what;
    bool fails;
    bool stopped;
  };
  const Row rows[] = {{"built", false, false}, {"no sound", true, false}, {"stopped", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path part = dir_.path() / "track.part", sound = dir_.path() / "track.wav";
    std::atomic<bool> release{false};
    PreviewSoundBuild build(
        {1, 2, 3}, part, sound, {},
        [&](MovieBytes, const fs::path& wav, const AppSettings&, const std::atomic<bool>* stop) -> Status {
          test::eventually([&] { return release.load() || stop->load(); });
          test::write_text(wav, "RIFF");
          if (stop->load()) return std::unexpected(AppError::audio("Sound track stopped"));
          if (row.fails) return std::unexpected(AppError::audio("No audio data found in SWF"));
          return {};
        });
    auto [reply, answer] = make_bounded_channel<std::optional<std::string>>(1);
    build.answer_when_done(std::move(reply));
    EXPECT_FALSE(build.finished());
    if (row.stopped) {
      build.stop();
    } else {
      release = true;
    }
    const std::optional<std::string> expected =
        row.fails || row.stopped ? std::nullopt : std::optional<std::string>(sound.string());
    EXPECT_EQ(answer.receive(), std::optional<std::optional<std::string>>(expected));
    ASSERT_TRUE(test::eventually([&] { return build.finished(); }));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(fs::exists(sound), expected.has_value());
    // Asked again once it has ended: answered at once, the same.
    auto [again, later] = make_bounded_channel<std::optional<std::string>>(1);
    build.answer_when_done(std::move(again));
    EXPECT_EQ(later.receive(), std::optional<std::optional<std::string>>(expected));
    std::error_code ec;
    fs::remove(sound, ec);
  }
}

// Each preview thread (one per running program) keeps its own sound file: one's loads and
// unloads never touch another's. Starting one sweeps the files of instances that have ended
// (their lock is free) and leaves those of live instances and files of no instance alone.
TEST_F(Preview, EachInstanceKeepsItsOwnSoundAndEndedInstancesAreSwept) {
  const fs::path folder = dir_.path() / "data" / "kestrel" / "preview";
  fs::create_directories(folder);
  const auto put = [&](const std::string& name) {
    test::write_text(folder / name, "x");
    return folder / name;
  };
  const std::string dead = "0e6a1d4c-0000-4000-8000-00000000dead", live = "0e6a1d4c-0000-4000-8000-0000000011fe";
  const std::vector<fs::path> swept = {put("preview_audio_" + dead + ".lock"), put("preview_audio_" + dead + ".wav"),
                                       put("preview_audio_" + dead + ".7.part")};
  const std::vector<fs::path> kept = {put("preview_audio_" + live + ".lock"), put("preview_audio_" + live + ".wav"),
                                      put("preview_audio.wav"), put("notes.txt")};
  // The live instance: another open file holding the lock, as a running program does.
  UniqueFd held(::open(kept[0].c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto one = std::make_unique<PreviewThread>(fake());
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

  PreviewThread two(fake());
  ASSERT_NE(one->sound_file(), two.sound_file());
  EXPECT_EQ(one->sound_file().parent_path(), folder);
  const fs::path sound = movie("sound.swf", {.frames = 4, .sound = true});
  PreviewService first = one->service(), second = two.service();
  ASSERT_TRUE(first.load(sound.string()));
  ASSERT_TRUE(second.load(sound.string()));
  EXPECT_EQ(first.audio_path(), one->sound_file().string());
  EXPECT_EQ(second.audio_path(), two.sound_file().string());
  // One's new load, and its unload, leave the other's sound as it was.
  ASSERT_TRUE(first.load(movie("silent.swf").string()));
  EXPECT_EQ(first.audio_path(), std::nullopt);
  EXPECT_EQ(second.audio_path(), two.sound_file().string());
  ASSERT_TRUE(first.load(sound.string()));
  second.unload();
  EXPECT_EQ(second.audio_path(), std::nullopt);
  EXPECT_EQ(first.audio_path(), one->sound_file().string());

  // An instance that ends takes its files with it, its lock included.
  const fs::path first_sound = one->sound_file();
  one.reset();
  EXPECT_FALSE(fs::exists(first_sound));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  const std::string second_lock = two.sound_file().stem().string() + ".lock";
  std::vector<std::string> expected = {"notes.txt", "preview_audio.wav", "preview_audio_" + live + ".lock",
                                       "preview_audio_" + live + ".wav", second_lock};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(Preview, StagesBeyondTheBoundAreRefusedBeforeAnEngineIsMade) {
  struct Row {
    std::uint32_t w, h;
    bool refused;
  };
  const Row rows[] = {{60000, 60000, true}, {8193, 10, true}, {10, 8193, true}, {8192, 8192, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{}x{}", r.w, r.h));
    PreviewThread thread(fake());
    PreviewService preview = thread.service();
    const int made = log_->engines_made.load();
    auto loaded = preview.load(movie("big.swf", {.frames = 1, .width = r.w, .height = r.h}).string());
    if (r.refused) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().display(),
                fmt::format("Render error: Preview render engine failed: stage {}x{} too large", r.w, r.h));
      EXPECT_EQ(log_->engines_made.load(), made);
    } else {
      EXPECT_TRUE(loaded);
    }
  }
}

TEST_F(Preview, ARequestWhoseWorkThrowsIsAnsweredAndTheThreadGoesOn) {
  PreviewThread thread(fake(with(&test::FakeEngineOptions::throw_render_at, 1u)));
  PreviewService preview = thread.service();
  ASSERT_TRUE(preview.load(movie("m.swf").string()));
  EXPECT_EQ(preview.advance().error().display(), "SWF runtime error: Preview request failed: fake engine exploded");
  EXPECT_EQ(preview.get_frame().error().display(), "SWF runtime error: Preview request failed: fake engine exploded");
  ASSERT_TRUE(preview.seek(2));
  EXPECT_EQ(frame_of(preview.get_frame()), 2u);
}

TEST_F(Preview, ShutdownAnswersEverySenderAndRemovesTheSound) {
  // The second load holds the thread until the stop has begun (the engine's cancel request is the
  // preview's stop flag), so that nothing queued or waiting can be served before it.
  std::promise<void> held_entered;
  std::atomic<bool> held_until_stop{false};
  test::FakeEngineOptions options;
  int loads = 0;  // touched by the preview thread alone
  options.before_load = [&](const std::atomic<bool>* cancel) {
    if (loads++ == 0) return;
    held_entered.set_value();
    held_until_stop = test::eventually([&] { return cancel && cancel->load(); });
  };
  auto thread = std::make_unique<PreviewThread>(PreviewConfig{test::fake_engine_factory(log_, options), {}});
  PreviewService preview = thread->service();
  const fs::path sound = thread->sound_file();
  ASSERT_TRUE(preview.load(movie("sound.swf", {.frames = 3, .sound = true}).string()));
  ASSERT_EQ(preview.audio_path(), sound.string());

  // One load holds the thread; eight requests fill the queue and four more wait for room.
  const std::string path = movie("m.swf").string();
  auto held = std::async(std::launch::async, [&] { return thread->service().load(path); });
  held_entered.get_future().wait();
  std::vector<PreviewService> handles;
  for (int i = 0; i < 12; ++i) handles.push_back(thread->service());
  std::latch sending(12);
  std::vector<std::future<Result<PreviewFrame>>> senders;
  for (PreviewService& handle : handles) {
    senders.push_back(std::async(std::launch::async, [&] {
      sending.count_down();
      return handle.get_frame();
    }));
  }
  sending.wait();

  // Returns once the thread has ended: the held load went on once the stop had begun.
  thread->shutdown();
  EXPECT_TRUE(held_until_stop.load());
  EXPECT_TRUE(held.get());
  int unanswered = 0;
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = s.get();
    // Nothing waiting is served once the stop has begun: each sender learns the thread is gone.
    if (!answer) {
      ++unanswered;
      const std::string text = answer.error().display();
      EXPECT_TRUE(text == "SWF runtime error: Preview thread did not respond" ||
                  text == "SWF runtime error: Preview thread unavailable")
          << text;
    }
  }
  EXPECT_EQ(unanswered, 12);
  EXPECT_FALSE(fs::exists(sound));
  EXPECT_EQ(log_->engines_alive.load(), 0);
  EXPECT_EQ(preview.load(path).error().display(), "SWF runtime error: Preview thread unavailable");
  EXPECT_EQ(preview.audio_path(), std::nullopt);
  preview.unload();
  thread.reset();  // a second shutdown does nothing
}

TEST_F(Preview, TheRealEngineShowsWhatFrameZeroPlacesAtThePictureSize) {
  PreviewThread thread;
  PreviewService preview = thread.service();
  struct Row {
    std::uint32_t w, h, pw, ph;
  };
  for (const Row& r : {Row{2000, 1500, 1280, 960}, Row{320, 240, 320, 240}}) {
    SCOPED_TRACE(fmt::format("{}x{}", r.w, r.h));
    auto info = preview.load(movie("real.swf", {.frames = 3, .width = r.w, .height = r.h}).string());
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->width, r.w);
    auto f = preview.get_frame();
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_EQ(f->width, r.pw);
    ASSERT_EQ(f->height, r.ph);
    ASSERT_EQ(f->rgba.size(), std::size_t{r.pw} * r.ph * 4);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = &f->rgba[(std::size_t{y} * f->width + x) * 4];
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<int, 4> red{255, 0, 0, 255};
    const std::array<int, 4> white{255, 255, 255, 255};
    if (pixel(r.pw / 4, r.ph / 4) != red || pixel(r.pw * 3 / 4, r.ph * 3 / 4) != white) {
      const auto png = test::artifact_dir() / fmt::format("preview_{}x{}.png", r.w, r.h);
      (void)image::write_png(png, f->rgba, f->width, f->height);
      ADD_FAILURE() << "picture written to " << png;
    }
    EXPECT_EQ(frame_of(preview.advance()), 1u);
  }
  // A stage without pixels still gives a picture: one transparent pixel.
  ASSERT_TRUE(preview.load(movie("empty.swf", {.frames = 2, .width = 0, .height = 0}).string()));
  auto empty = preview.get_frame();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->width, 1u);
  EXPECT_EQ(empty->height, 1u);
  EXPECT_EQ(empty->rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrel

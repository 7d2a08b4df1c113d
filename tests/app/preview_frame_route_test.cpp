// The preview-frame route: which paths it takes, the bytes of its answer, and a request served
// through the preview thread for the loaded movie only.
#include "app/preview_frame_route.h"

#include "support/env.h"
#include "support/fake_render_engine.h"
#include "support/paths.h"
#include "support/preview_movies.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

namespace kestrel::app {
namespace {

// The route is followed from both ends: a path is parsed into a movie id and a step, a frame is
// turned into a zlib stream of head and pixels, and serve() joins the two through the preview
// thread. The helpers below undo the packing, so the tests read width, height and frame number at
// offsets 0, 4 and 8 and the pixels after the head. This id is well formed but belongs to no
// loaded movie, so it passes the parser and fails only at the lookup.
constexpr std::string_view kId = "0b7d6a52-6c1e-4b8e-9c3a-2f4d5e6f7a8b";

// The unpacked body of a 200 answer (empty when it is not a whole zlib stream).
std::string unpacked(const std::string& body, std::size_t size) {
  std::string out(size, '\0');
  // Holds the room available going in and the bytes written coming out. A longer stream makes
  // uncompress fail and a shorter one is caught by the comparison, so `size` must be exact.
  uLongf produced = size;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &produced, reinterpret_cast<const Bytef*>(body.data()),
                 static_cast<uLong>(body.size())) != Z_OK ||
      produced != size)
    return {};
  return out;
}

// Reads four bytes, lowest first, starting from the highest. For 70000 the bytes are 70 11 01 00
// in hex, and v goes 0, 1, 0x111, 0x11170. The cast keeps bytes above 0x7F from turning negative.
// The caller makes sure that four bytes are there.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(PreviewFrameRoute, TakesAMovieIdAndAStepAndNothingElse) {
  using K = PreviewStep::Kind;
  struct Row {
    std::string path;
    std::optional<PreviewStep> want;
  };
  const std::string id(kId);
  // 4294967295 is the largest 32-bit number, and one more is refused, not wrapped to 0. Signs,
  // fractions, a trailing slash and an id in capitals are refused as well.
  const std::vector<Row> rows = {
      {id + "/current", PreviewStep{K::Current, 0}},
      {id + "/next", PreviewStep{K::Next, 0}},
      {id + "/0", PreviewStep{K::To, 0}},
      {id + "/4294967295", PreviewStep{K::To, 4294967295u}},
      {id + "/4294967296", std::nullopt},
      {id + "/-1", std::nullopt},
      {id + "/+3", std::nullopt},
      {id + "/1.5", std::nullopt},
      {id + "/", std::nullopt},
      {id + "/next/", std::nullopt},
      {id, std::nullopt},
      {"0B7D6A52-6C1E-4B8E-9C3A-2F4D5E6F7A8B/next", std::nullopt},
      {"0b7d6a52x6c1e-4b8e-9c3a-2f4d5e6f7a8b/next", std::nullopt},
      {"../../etc/passwd/next", std::nullopt},
      {"x/next", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = parse_preview_frame_path(r.path);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    // Both sides are empty here, as the assertion above has shown, so there is nothing more to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->movie_id, id);
    EXPECT_EQ(got->step.kind, r.want->kind);
    EXPECT_EQ(got->step.frame, r.want->frame);
  }
}

TEST(PreviewFrameRoute, AnswersAHeadAndThePixelsOrTheFailure) {
  PreviewFrame frame{3, 2, 70000, {}};
  // The 24 values run from 0 to 161 in steps of 7 without wrapping, so no two are alike and a
  // swapped or lost byte shows.
  for (std::size_t i = 0; i < 3 * 2 * 4; ++i) frame.rgba.push_back(static_cast<std::uint8_t>(i * 7));
  const auto answer = preview_frame_response(frame);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/octet-stream");
  const auto ok = PreviewFrameResponse{.body = unpacked(answer.body, kPreviewFrameHeadBytes + frame.rgba.size())};
  // An assertion, because unpacked() answers an empty string on failure and the reads below need
  // the whole head.
  ASSERT_EQ(ok.body.size(), kPreviewFrameHeadBytes + frame.rgba.size());
  EXPECT_EQ(u32_at(ok.body, 0), 3u);
  EXPECT_EQ(u32_at(ok.body, 4), 2u);
  EXPECT_EQ(u32_at(ok.body, 8), 70000u);
  EXPECT_EQ(u32_at(ok.body, 12), 0u);
  EXPECT_EQ(std::string(ok.body.substr(kPreviewFrameHeadBytes)), std::string(frame.rgba.begin(), frame.rgba.end()));

  frame.rgba.pop_back();  // a picture whose bytes do not match its size is never sent
  // 23 bytes are left where 3 x 2 x 4 needs 24.
  EXPECT_EQ(preview_frame_response(frame).status, 500);
  const auto stale = preview_frame_response(std::unexpected(AppError::swf_runtime("Preview x is not loaded")));
  EXPECT_EQ(stale.status, 404);
  // A failure's body is the plain error text, not a packed stream.
  EXPECT_EQ(stale.body, "SWF runtime error: Preview x is not loaded");
}

// A picture that packs poorly (a photograph; here seeded noise) is sent as stored blocks, a flat
// one packed: both unpack to the head and the pixels.
TEST(PreviewFrameRoute, PacksFlatPicturesAndStoresPhotographs) {
  struct Row {
    const char* name;
    bool noise;
    bool packed;
  };
  for (const Row& row : {Row{"flat", false, true}, Row{"noise", true, false}}) {
    SCOPED_TRACE(row.name);
    PreviewFrame frame{400, 300, 5, std::vector<std::uint8_t>(400 * 300 * 4, 200)};
    std::uint32_t seed = 12345;
    if (row.noise) {
      // A fixed seed gives the same noise on every run. The multiplication wraps at 32 bits, and
      // the top byte is taken because the low bits of such a generator repeat after a short cycle.
      for (std::uint8_t& b : frame.rgba) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    const auto answer = preview_frame_response(frame);
    ASSERT_EQ(answer.status, 200);
    const std::size_t plain = kPreviewFrameHeadBytes + frame.rgba.size();
    const std::string body = unpacked(answer.body, plain);
    ASSERT_EQ(body.size(), plain);
    EXPECT_EQ(body.substr(kPreviewFrameHeadBytes), std::string(frame.rgba.begin(), frame.rgba.end()));
    // Stored blocks cost a few bytes per 64 KiB; packing makes the flat picture a sliver.
    EXPECT_EQ(answer.body.size() < plain / 50, row.packed) << answer.body.size();
    // Stored blocks keep the bytes as they are and add their own headers, so the result is never
    // smaller than the 480 000 pixel bytes and the head. The flat picture has to fit in about 9
    // 600.
    EXPECT_EQ(answer.body.size() >= plain, !row.packed) << answer.body.size();
  }
}

TEST(PreviewFrameRoute, ServesTheLoadedMovieOnItsOwnThreadAndRefusesOthers) {
  test::TempDir dir;
  test::ScopedEnv env;
  // Set before the preview thread is made, so that its files go to the scratch folder.
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  auto log = std::make_shared<test::FakeEngineLog>();
  test::FakeEngineOptions options;
  // Frames 0 to 4 exist, so the steps to 1 and 3 below are in range.
  options.total_frames = 5u;
  // Declared before the service and the route that use it, so it is destroyed after them.
  PreviewThread thread(PreviewConfig{test::fake_engine_factory(log, options), {}});
  PreviewService preview = thread.service();
  auto info = preview.load(test::write_preview_movie(dir.path() / "m.swf", {}).string());
  ASSERT_TRUE(info);

  PreviewFrameRoute route(thread.service());
  auto ask = [&](const std::string& path) {
    // get() waits for the answer, so the callback's reference to `answer` stays valid and the
    // requests run one after another.
    std::promise<PreviewFrameResponse> answer;
    route.serve(path, [&](PreviewFrameResponse r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  const auto frame_number = [&](const PreviewFrameResponse& r) {
    // 64 x 48 is the size of the test movie's picture. Any status but 200 gives a number that no
    // expected frame has.
    return r.status == 200 ? u32_at(unpacked(r.body, kPreviewFrameHeadBytes + 64 * 48 * 4), 8) : 0xFFFFFFFFu;
  };
  const auto next = ask(info->id + "/next");
  ASSERT_EQ(next.status, 200) << next.body;
  // A newly loaded movie stands at frame 0, so the first step leads to 1.
  EXPECT_EQ(frame_number(next), 1u);
  EXPECT_EQ(frame_number(ask(info->id + "/3")), 3u);
  EXPECT_EQ(ask(std::string(kId) + "/next").status, 404);
  // An id that cannot be parsed is a bad request; the well-formed but unknown one above is merely
  // not found.
  EXPECT_EQ(ask("not-a-movie/next").status, 400);
  EXPECT_EQ(frame_number(ask(info->id + "/current")), 3u) << "a refused request moved nothing";
  route.wait_idle();
}

}  // namespace
}  // namespace kestrel::app

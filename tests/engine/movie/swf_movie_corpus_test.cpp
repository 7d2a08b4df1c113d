// Every movie of the shared corpus loads into a document, and its frames are the ShowFrame
// frames the independent manifest counts, closed by the end-of-load rules.

#include "engine/movie/swf_movie.h"
#include "support/corpus.h"
#include "swf/swf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kestrel {
namespace {

TEST(SwfMovieCorpus, EveryMovieLoadsWithTheManifestsFrames) {
  const auto manifest = test::corpus_manifest();
  ASSERT_GT(manifest.size(), 50u);
  std::size_t loaded = 0;
  for (const auto& entry : manifest) {
    const std::string path = entry.at("path");
    SCOPED_TRACE(path);
    const auto bytes = test::corpus_file(path);
    const auto movie = read_movie_document(bytes);
    if (test::has_note(entry, "not-swf-signature")) {
      ASSERT_FALSE(movie);
      EXPECT_EQ(movie.error().kind(), AppError::Kind::SwfParse);
      EXPECT_TRUE(movie.error().message().starts_with("SWF decompression failed: ")) << movie.error().message();
      continue;
    }
    ASSERT_TRUE(movie) << movie.error().display();
    ++loaded;

    // Control tags after the last ShowFrame make one more frame; a movie without any frame
    // takes the header's count.
    const auto tags = swf::read_movie(bytes)->tags;
    std::size_t tail_start = 0;
    for (std::size_t i = tags.size(); i-- > 0;) {
      if (tags.code_at(i) == swf::TagCode::ShowFrame) {
        tail_start = i + 1;
        break;
      }
    }
    bool tail = false;
    for (std::size_t i = tail_start; i < tags.size(); ++i) tail = tail || convert_frame_tag(tags[i]).has_value();
    std::size_t expected = entry.at("show_frames").get<std::size_t>() + (tail ? 1 : 0);
    if (expected == 0) expected = entry.at("frame_count").get<std::size_t>();
    EXPECT_EQ(movie->frames.size(), expected);
    if (!movie->is_video_swf) {
      EXPECT_EQ(movie->total_frames, expected);
    }
    EXPECT_LE(movie->frame_bitmaps.size(), movie->frames.size());
  }
  EXPECT_GT(loaded, 50u);
}

}  // namespace
}  // namespace kestrel

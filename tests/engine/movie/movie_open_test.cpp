// Opening a movie: the reader's header and tags, its refusal as a SwfParse error in the caller's
// wording, and a stop flag that ends the decompression.

#include "engine/movie/movie_open.h"

#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {
namespace {

TEST(MovieOpen, OpensWhatTheReaderReads) {
  const auto file = test::SwfBuilder().stage({0, 2000, 0, 1000}).show_frame().show_frame().end().zws();
  std::atomic<bool> stop{false};
  const auto opened = open_movie(file, kDecompressionFailed, &stop);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto read = swf::read_movie(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(opened->header.stage_width(), 100u);
  EXPECT_EQ(opened->header.frame_count, read->header.frame_count);
  EXPECT_EQ(opened->tags, read->tags);
}

// Each wording stands before the reader's own text; a stopped decompression is refused like any
// other, with the reader's text for it.
TEST(MovieOpen, RefusalsAreSwfParseErrorsInTheCallersWording) {
  const auto compressed = test::SwfBuilder().show_frame().end().cws();
  const std::string text = "This is not a movie at all.";
  const std::vector<std::uint8_t> not_a_movie(text.begin(), text.end());
  std::atomic<bool> stop{true};
  for (const std::string_view wording : {kDecompressionFailed, kFailedToDecompress}) {
    SCOPED_TRACE(wording);
    EXPECT_EQ(open_movie(not_a_movie, wording).error(),
              AppError::swf_parse(std::string(wording) + "not an SWF file (bad signature)"));
    EXPECT_EQ(open_movie(compressed, wording, &stop).error(),
              AppError::swf_parse(std::string(wording) + std::string(swf::kDecompressStopped)));
    EXPECT_EQ(movie_refused(wording, "what the reader said"),
              AppError::swf_parse(std::string(wording) + "what the reader said"));
  }
}

}  // namespace
}  // namespace kestrel

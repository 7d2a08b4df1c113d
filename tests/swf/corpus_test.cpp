// Every movie of the shared corpus against the facts of its manifest entry.

#include "corpus_util.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

// Parses each movie listed in the corpus manifest and compares its header, tag histogram,
// ShowFrame count and warnings with the facts of its entry. An entry noted as not being SWF must
// instead fail with a non-empty error, and the other checks are skipped for it. A failed ASSERT
// leaves the whole test, so later entries go unchecked, while a failed EXPECT lets the loop go on.
TEST(SwfCorpus, EveryMovieMatchesItsManifestEntry) {
  auto dir = corpus_dir();
  auto manifest = corpus_manifest();
  ASSERT_GE(manifest.size(), 50u);
  for (const auto& e : manifest) {
    std::string path = e["path"];
    SCOPED_TRACE(path);
    auto bytes = corpus_file(dir / path);
    ASSERT_EQ(bytes.size(), e["size"].get<std::size_t>());
    auto movie = swf::read_movie(bytes);
    if (has_note(e, "not-swf-signature")) {
      ASSERT_FALSE(movie.has_value()) << "not an SWF file, yet it parsed";
      EXPECT_FALSE(movie.error().empty());
      continue;
    }
    ASSERT_TRUE(movie.has_value()) << movie.error();
    const swf::Header& h = movie->header;
    EXPECT_EQ(h.signature, e["sig"].get<std::string>());
    EXPECT_EQ(h.version, e["version"].get<int>());
    EXPECT_EQ(h.file_length, e["declared_len"].get<std::uint32_t>());
    EXPECT_EQ(h.frame_size.x_min, e["rect_twips"][0].get<int>());
    EXPECT_EQ(h.frame_size.x_max, e["rect_twips"][1].get<int>());
    EXPECT_EQ(h.frame_size.y_min, e["rect_twips"][2].get<int>());
    EXPECT_EQ(h.frame_size.y_max, e["rect_twips"][3].get<int>());
    EXPECT_DOUBLE_EQ(h.frames_per_second(), e["rate"].get<double>());
    EXPECT_EQ(h.frame_count, e["frame_count"].get<int>());

    std::map<std::string, int> expected;
    for (auto& [name, count] : e["tags"].items()) expected[name] = count.get<int>();
    // A last tag that runs past the data is not delivered (the manifest counts its header).
    for (const auto& n : e["notes"]) {
      std::string note = n;
      if (note.starts_with("tag-overruns-body:")) {
        // The prefix is 18 characters long. In "tag-overruns-body:DoAction@90" the '@' is at 26,
        // so 8 characters are taken, "DoAction".
        std::string name = note.substr(18, note.find('@') - 18);
        // A count that drops to zero must go, because map equality tells a zero entry from an
        // absent name.
        if (--expected[name] == 0) expected.erase(name);
      }
    }
    std::map<std::string, int> actual;
    count_tags(movie->tags, false, actual);
    EXPECT_EQ(actual, expected);

    // Counts top-level frames only; a ShowFrame inside a sprite shows up just in the histogram
    // above.
    int show_frames = 0;
    for (const auto& t : movie->tags) show_frames += std::holds_alternative<swf::ShowFrame>(t);
    EXPECT_EQ(show_frames, e["show_frames"].get<int>());

    // Warnings only where the manifest notes damage.
    bool damaged =
        has_note(e, "tag-overruns-body") || has_note(e, "len-mismatch") || has_note(e, "zlib-stream-incomplete");
    if (!damaged) {
      for (const auto& w : movie->warnings) ADD_FAILURE() << "unexpected warning: " << w;
    }
  }
}

}  // namespace
}  // namespace kestrel::test

/*
 * Checks which files serve_local_file hands out for a percent-encoded path, and which bytes of
 * them for a range. The test builds a temporary tree with a scope folder, files beside it and
 * links across its edge, then runs one table of requests over it. Each row fixes the status and
 * the content range; for 200 and 206 body_of also reads the bytes back through the returned
 * descriptor.
 */
#include "app/asset_protocol.h"

#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

// Encodes a path as the page's file-URL conversion does: one component, every reserved byte escaped.
std::string encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F non-negative, which std::isalnum requires and which
  // holds c >> 4 within the table.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A percent sign (0x25) becomes %25, so the name %41.wav travels as %2541.wav; decoding
      // twice would look for A.wav instead.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string body_of(const LocalFileResponse& r) {
  std::string body(r.length, '\0');
  if (r.length > 0) {
    // pread takes its own offset, so the descriptor's file position plays no part; a short read
    // fails the expectation.
    EXPECT_EQ(::pread(r.file.get(), body.data(), body.size(), static_cast<off_t>(r.offset)),
              static_cast<ssize_t>(r.length));
  }
  return body;
}

TEST(AssetProtocol, ScopeRangeAndRefusalTable) {
  test::TempDir dir;
  const fs::path scope = dir.path() / "kestrel" / "preview";
  test::write_text(scope / "preview_audio.wav", "0123456789");
  test::write_text(scope / "deep" / "er" / "a.wav", "deep");
  test::write_text(scope / "%41.wav", "literal percent");
  test::write_text(dir.path() / "secret.txt", "secret");
  test::write_text(dir.path() / "kestrel" / "preview2" / "x.wav", "sibling");
  fs::create_symlink(dir.path() / "secret.txt", scope / "outside.wav");
  fs::create_symlink(dir.path(), scope / "up");
  fs::create_symlink(scope / "preview_audio.wav", scope / "inside.wav");
  // A blocking read-only open of a FIFO waits for a writer, and none comes here, so such an open
  // would hang the test.
  ASSERT_EQ(::mkfifo((scope / "fifo.wav").c_str(), 0600), 0);
  const std::string s = scope.string();

  struct Row {
    const char* what;
    std::string encoded;
    std::optional<std::string> range;
    int status;
    std::string body;
    std::optional<std::string> content_range;
  };
  // Ranges are inclusive and measured against ten bytes: bytes=-3 starts at 10 − 3 = 7,
  // bytes=8-100 ends at 9, and bytes=10- begins past the last byte, hence 416. A missing or
  // non-regular target inside the scope is 404; a path that leaves it or is malformed is 403, even
  // when dot dot leads back inside.
  const std::vector<Row> rows = {
      {"file in scope", encode(s + "/preview_audio.wav"), {}, 200, "0123456789", {}},
      {"deeper file", encode(s + "/deep/er/a.wav"), {}, 200, "deep", {}},
      {"decoded once only", encode(s + "/%41.wav"), {}, 200, "literal percent", {}},
      {"link to a file inside", encode(s + "/inside.wav"), {}, 200, "0123456789", {}},
      {"range", encode(s + "/preview_audio.wav"), "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"open range", encode(s + "/preview_audio.wav"), "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"suffix range", encode(s + "/preview_audio.wav"), "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"range past the end is cut", encode(s + "/preview_audio.wav"), "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"unsatisfiable range", encode(s + "/preview_audio.wav"), "bytes=10-", 416, "", "bytes */10"},
      {"malformed range sends all", encode(s + "/preview_audio.wav"), "bytes=4-2", 200, "0123456789", {}},
      {"other unit sends all", encode(s + "/preview_audio.wav"), "items=0-1", 200, "0123456789", {}},
      {"missing file", encode(s + "/none.wav"), {}, 404, "", {}},
      {"folder", encode(s + "/deep"), {}, 404, "", {}},
      {"fifo", encode(s + "/fifo.wav"), {}, 404, "", {}},
      {"link to a file outside", encode(s + "/outside.wav"), {}, 403, "", {}},
      {"link to a folder outside", encode(s + "/up/secret.txt"), {}, 403, "", {}},
      {"dot dot", encode(s + "/../../secret.txt"), {}, 403, "", {}},
      {"dot dot back inside", encode(s + "/../preview/preview_audio.wav"), {}, 403, "", {}},
      {"dot dot unencoded", s + "/../../secret.txt", {}, 403, "", {}},
      {"dot dot escaped", s + "/%2E%2E/%2E%2E/secret.txt", {}, 403, "", {}},
      {"file outside", encode((dir.path() / "secret.txt").string()), {}, 403, "", {}},
      {"sibling folder with the same prefix", encode(s + "2/x.wav"), {}, 403, "", {}},
      {"the scope itself", encode(s), {}, 403, "", {}},
      {"NUL", encode(s + "/preview_audio.wav") + "%00", {}, 403, "", {}},
      {"relative path", encode("kestrel/preview/preview_audio.wav"), {}, 403, "", {}},
      {"malformed escape", encode(s + "/preview_audio.wav") + "%4", {}, 403, "", {}},
      {"empty", "", {}, 403, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = serve_local_file(scope, row.encoded, row.range);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.content_range, row.content_range);
    if (r.status == 200 || r.status == 206) {
      EXPECT_EQ(body_of(r), row.body);
      EXPECT_EQ(r.content_type, "audio/wav");
    } else {
      // Refusals, the 416 among them, must not carry an open file.
      EXPECT_FALSE(r.file.valid());
    }
  }
}

}  // namespace
}  // namespace kestrel::app

#include "base/http_status.h"
#include "commands/url_download.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(UrlDownloadNames, MovieNameFromTheAddress) {
  struct Row {
    std::string url;
    std::optional<std::string> name;
  };
  const std::vector<Row> rows = {
      {"https://example.test/a/Movie.SWF?v=1", "Movie.SWF"},
      {"http://example.test/my movie.swf", "my movie.swf"},
      {"http://example.test/play.php?file=x.swf", std::nullopt},
      {"http://example.test/dir/", std::nullopt},
      {"http://example.test/movie.swf#x", std::nullopt},
      {"http://example.test/.swf", ".swf"},
      {"http://example.test/swf", std::nullopt},
      {"http://example.test/a.swf", "a.swf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(url_file_name(row.url), row.name);
  }
}

TEST(UrlDownloadNames, SanitisingKeepsLettersDigitsDashDotAndUnderscore) {
  EXPECT_EQ(sanitize_file_name("my movie.swf"), "my_movie.swf");
  EXPECT_EQ(sanitize_file_name("a%20b.swf"), "a_20b.swf");
  EXPECT_EQ(sanitize_file_name("x_y-z.SWF"), "x_y-z.SWF");
  EXPECT_EQ(sanitize_file_name("\xE5\x8A\xA8\xE7\x94\xBB.swf"), "__.swf");
  EXPECT_EQ(sanitize_file_name("../../etc/passwd"), ".._.._etc_passwd");
}

TEST(UrlDownloadNames, StatusWithItsStandardPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kestrel

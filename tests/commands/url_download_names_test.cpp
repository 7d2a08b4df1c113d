/*
 * Feeds fixed strings and status codes to the text helpers of the URL import and compares the
 * results exactly. No server or folder is needed, and the cases share no state, so they can run in
 * any order.
 */
#include "base/http_status.h"
#include "commands/url_download.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// The query is cut before the last path segment is judged, so "play.php?file=x.swf" has no movie
// name. A fragment is not cut: "movie.swf#x" fails the ending test, which ignores case.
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

TEST(UrlDownloadNames, WhatTheUrlSyntaxDoesNotAllowIsPercentEncodedAfterTheHost) {
  struct Row {
    std::string url, sent;
  };
  // "%" stays as it is, so "%20" does not become "%2520"; a non-ASCII character is encoded byte by
  // byte.
  const std::vector<Row> rows = {
      {"http://127.0.0.1:8080/my movie.swf", "http://127.0.0.1:8080/my%20movie.swf"},
      {"http://example.test/a%20b.swf?q=1&r=2#f", "http://example.test/a%20b.swf?q=1&r=2#f"},
      {"http://example.test/\xE5\x8A\xA8.swf", "http://example.test/%E5%8A%A8.swf"},
      {"http://example.test/x\"<>\\^`{|}\x7F\t.swf", "http://example.test/x%22%3C%3E%5C%5E%60%7B%7C%7D%7F%09.swf"},
      {"http://example.test/q?name=a b", "http://example.test/q?name=a%20b"},
      {"http://example.test", "http://example.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(encode_url(row.url), row.sent);
  }
}

TEST(UrlDownloadNames, SanitisingKeepsLettersDigitsDashDotAndUnderscore) {
  EXPECT_EQ(sanitize_file_name("my movie.swf"), "my_movie.swf");
  EXPECT_EQ(sanitize_file_name("a%20b.swf"), "a_20b.swf");
  EXPECT_EQ(sanitize_file_name("x_y-z.SWF"), "x_y-z.SWF");
  // Six UTF-8 bytes form two characters, and each character, not each byte, becomes one
  // underscore.
  EXPECT_EQ(sanitize_file_name("\xE5\x8A\xA8\xE7\x94\xBB.swf"), "__.swf");
  // Dots survive but slashes do not, so the result is a single path component.
  EXPECT_EQ(sanitize_file_name("../../etc/passwd"), ".._.._etc_passwd");
}

TEST(UrlDownloadNames, StatusWithItsStandardPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kestrel

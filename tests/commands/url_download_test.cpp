#include "commands/url_download.h"

#include "base/log.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::LoopbackServer;

// A reply edited from the default one (200 OK), without aggregate initialisers that leave members out.
template <class Edit>
HttpReply answer(Edit edit) {
  HttpReply r;
  edit(r);
  return r;
}

HttpReply body_reply(std::string body) {
  return answer([&](HttpReply& r) { r.body = std::move(body); });
}

const std::string kMovie = std::string("FWS\x08\x20\x00\x00\x00", 8) + std::string(24, '\0');

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (fs::exists(folder)) {
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UrlDownload, SavesAGoodMovieUnderAPrefixedNameAndLogsIt) {
  test::TempDir tmp;
  LoopbackServer server({{"/files/Movie.SWF?v=1", body_reply(kMovie)}});
  log::Capture logs;
  const Result<fs::path> saved = download_swf(server.base_url() + "/files/Movie.SWF?v=1", {.folder = tmp.path()});
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string name = saved->filename().string();
  ASSERT_EQ(name.size(), 8 + 1 + 9u);
  EXPECT_EQ(name.substr(8), "_Movie.SWF");
  EXPECT_EQ(read_all(*saved), kMovie);
  EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{*saved});
  EXPECT_EQ(
      logs.count(log::Level::Info, fmt::format("[URL Import] Saved {} bytes -> {}", kMovie.size(), saved->string())),
      1u);
  const std::vector<std::string> heads = server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("User-Agent: TarnwickSWFConverter/1.0\r\n"), std::string::npos);
}

TEST(UrlDownload, AddressWithoutAMovieNameGetsAUuidName) {
  test::TempDir tmp;
  LoopbackServer server({{"/play.php?file=x.swf", body_reply(kMovie)}});
  const Result<fs::path> saved = download_swf(server.base_url() + "/play.php?file=x.swf", {.folder = tmp.path()});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->filename().string().size(), 8 + 1 + 36 + 4u);
  EXPECT_EQ(saved->extension(), ".swf");
}

TEST(UrlDownload, AddressWithABlankIsSentEncodedAndSavedUnderItsSanitisedName) {
  test::TempDir tmp;
  LoopbackServer server({{"/lessons/my%20movie.swf", body_reply(kMovie)}});
  const Result<fs::path> saved = download_swf(server.base_url() + "/lessons/my movie.swf", {.folder = tmp.path()});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->filename().string().substr(8), "_my_movie.swf");
  const std::vector<std::string> heads = server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /lessons/my%20movie.swf HTTP/1.1\r\n")) << heads[0];
}

// The final name is the 8-character prefix, "_" and the movie's name; names up to the file
// system's 255 bytes are saved (the temporary name once added ".part" and failed from 251 on).
TEST(UrlDownload, LongMovieNamesSaveWheneverTheFinalNameFits) {
  for (std::size_t length : {250u, 251u, 255u}) {
    SCOPED_TRACE(length);
    test::TempDir tmp;
    const std::string movie = std::string(length - 9 - 4, 'm') + ".swf";
    LoopbackServer server({{"/" + movie, body_reply(kMovie)}});
    const Result<fs::path> saved = download_swf(server.base_url() + "/" + movie, {.folder = tmp.path()});
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->filename().string().size(), length);
    EXPECT_EQ(files_in(tmp.path()), std::vector<fs::path>{*saved});
  }
}

TEST(UrlDownload, EveryRefusedAnswerLeavesNoFile) {
  const std::string big(4096, 'x');
  struct Row {
    std::string name;
    HttpReply reply;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"404", answer([](HttpReply& r) { r.status = 404, r.reason = "Nope", r.body = "gone"; }),
       "Job error: Download failed with HTTP 404 Not Found"},
      {"odd status", answer([](HttpReply& r) { r.status = 599, r.reason = "Odd", r.body = kMovie; }),
       "Job error: Download failed with HTTP 599 <unknown status code>"},
      {"html", body_reply("<html>hello</html>"),
       "Job error: Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"},
      {"lower case signature", body_reply("fws" + big),
       "Job error: Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"},
      {"empty", body_reply(""), "Job error: Downloaded file is too small to be a SWF"},
      {"two bytes", body_reply("FW"), "Job error: Downloaded file is too small to be a SWF"},
      {"declared too large", answer([&](HttpReply& r) { r.body = "FWS" + big, r.declared_length = 2048 * 1024; }),
       "Job error: Downloaded file is too large (limit 1 MiB)"},
      {"undeclared too large",
       answer([](HttpReply& r) { r.body = "FWS" + std::string(2 * 1024 * 1024, 'x'), r.omit_length = true; }),
       "Job error: Downloaded file is too large (limit 1 MiB)"},
      {"redirect to another scheme", answer([](HttpReply& r) {
         r.status = 302, r.reason = "Found", r.headers = {{"Location", "file:///etc/passwd"}};
       }),
       "Job error: Download failed: "},
      {"cut short", answer([&](HttpReply& r) { r.body = "FWS" + big, r.declared_length = 9000; }),
       "Job error: Failed to read download body: "},
      {"stall", answer([](HttpReply& r) { r.body = kMovie, r.stall = std::chrono::seconds(5); }),
       "Job error: Download failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    LoopbackServer server({{"/m.swf", row.reply}});
    const Result<fs::path> saved = download_swf(
        server.base_url() + "/m.swf",
        {.timeout = std::chrono::milliseconds(1500), .max_bytes = 1024 * 1024, .folder = tmp.path() / "downloads"});
    if (saved) {
      ADD_FAILURE() << "saved " << *saved;
      continue;
    }
    EXPECT_EQ(saved.error().display().substr(0, row.error.size()), row.error) << saved.error().display();
    EXPECT_TRUE(files_in(tmp.path() / "downloads").empty());
  }
}

// Regression: a server that closed the connection after half the body, without a Content-Length,
// gave a movie that was added and converted as Completed without the rest. What arrived is
// compared with the length the movie's header declares (for a compressed movie, what it unpacks
// to), and a cut body is refused with both numbers; a whole one sent the same way is saved.
TEST(UrlDownload, ABodyCutShortWithoutALengthIsRefusedWithBothNumbers) {
  std::vector<std::uint8_t> noise(6000);
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  test::SwfBuilder builder;
  builder.add_raw(1000, noise).show_frame();  // an unknown tag: bytes that do not compress
  for (swf::Compression kind : {swf::Compression::None, swf::Compression::Zlib, swf::Compression::Lzma}) {
    const swf::Bytes movie = builder.build(kind);
    const std::string whole(movie.begin(), movie.end());
    const std::string half = whole.substr(0, whole.size() / 2);
    const std::uint64_t declared = builder.uncompressed().size() + 8;
    SCOPED_TRACE(whole.substr(0, 3));
    test::TempDir tmp;
    const auto unmeasured = [](std::string body) {
      return answer([&](HttpReply& r) { r.body = std::move(body), r.omit_length = true; });
    };
    LoopbackServer server({{"/whole.swf", unmeasured(whole)}, {"/half.swf", unmeasured(half)}});
    const Result<fs::path> saved = download_swf(server.base_url() + "/whole.swf", {.folder = tmp.path()});
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_all(*saved), whole);
    fs::remove(*saved);

    const Result<fs::path> cut = download_swf(server.base_url() + "/half.swf", {.folder = tmp.path()});
    ASSERT_FALSE(cut) << *cut;
    const std::string text = cut.error().display();
    const std::string arrived = fmt::format("Job error: Download incomplete: {} bytes arrived", half.size());
    EXPECT_EQ(text.substr(0, arrived.size()), arrived) << text;
    EXPECT_TRUE(text.ends_with(fmt::format(", the movie's header declares {}", declared))) << text;
    if (kind != swf::Compression::None) {
      EXPECT_NE(text.find(" and unpack to "), std::string::npos) << text;
    }
    EXPECT_TRUE(files_in(tmp.path()).empty());
  }
}

// Regression: a last address segment of 300 characters gave a name longer than a file name may
// be, and the download was lost. The movie's name is shortened before its ".swf" to fit.
TEST(UrlDownload, AMovieNameTooLongForAFileNameIsShortenedToFit) {
  test::TempDir tmp;
  const std::string movie = std::string(296, 'm') + ".SWF";
  LoopbackServer server({{"/" + movie, body_reply(kMovie)}});
  const Result<fs::path> saved = download_swf(server.base_url() + "/" + movie, {.folder = tmp.path()});
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string name = saved->filename().string();
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(name.substr(8), "_" + std::string(242, 'm') + ".SWF");
  EXPECT_EQ(read_all(*saved), kMovie);
}

// Closing the program stops the URL import at once, whether the server has not answered yet or is
// dripping the body, and leaves no file behind.
TEST(UrlDownload, AStopRequestCancelsATransferInFlightAndLeavesNoFile) {
  // The stop comes once the server has the request and has sent this much of the body. The
  // client keeps the body in memory, so its progress shows only on the server's side: the head
  // went out before the first piece, and three pieces are three drip pauses after it.
  struct Row {
    const char* name;
    HttpReply reply;
    std::size_t body_sent;
    std::string error;
  } rows[] = {
      {"before the head", answer([](HttpReply& r) { r.body = kMovie, r.stall = std::chrono::seconds(25); }), 0,
       "Job error: Download failed: cancelled"},
      {"during the body",
       answer([](HttpReply& r) { r.body = kMovie + std::string(8192, '\0'), r.drip = std::chrono::milliseconds(100); }),
       48, "Job error: Failed to read download body: cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    LoopbackServer server({{"/m.swf", row.reply}});
    std::stop_source stop;
    std::thread closer([&] {
      EXPECT_TRUE(server.wait_for_request());
      EXPECT_TRUE(test::eventually([&] { return server.body_bytes_sent() >= row.body_sent; }));
      stop.request_stop();
    });
    const Result<fs::path> saved =
        download_swf(server.base_url() + "/m.swf", {.folder = tmp.path() / "downloads", .stop = stop.get_token()});
    closer.join();
    ASSERT_FALSE(saved) << "saved " << *saved;
    EXPECT_EQ(saved.error().display(), row.error);
    EXPECT_TRUE(files_in(tmp.path() / "downloads").empty());
  }
}

TEST(UrlDownload, RedirectsOnTheWebAreFollowed) {
  test::TempDir tmp;
  LoopbackServer server({{"/old.swf", answer([](HttpReply& r) {
                            r.status = 301, r.reason = "Moved", r.headers = {{"Location", "/new.swf"}};
                          })},
                         {"/new.swf", body_reply(kMovie)}});
  const Result<fs::path> saved = download_swf(server.base_url() + "/old.swf", {.folder = tmp.path()});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(read_all(*saved), kMovie);
}

// Regression: the movie's server could redirect the import to the user's own machine, and the
// answer from there was imported. The address typed (loopback here, as in the tests above) is
// still fetched; a redirect from a web server into the machine is refused and nothing is saved.
TEST(UrlDownload, ARedirectFromTheWebIntoTheMachineIsRefused) {
  test::TempDir tmp;
  test::DocumentationAddress web;
  ASSERT_FALSE(web.address().empty());
  LoopbackServer machine({{"/private.swf", body_reply(kMovie)}});
  LoopbackServer server(
      {{"/m.swf", answer([&](HttpReply& r) {
          r.status = 302, r.reason = "Found", r.headers = {{"Location", machine.base_url() + "/private.swf"}};
        })}},
      16, std::chrono::seconds(30), web.address());
  const Result<fs::path> saved = download_swf(server.base_url() + "/m.swf", {.folder = tmp.path()});
  ASSERT_FALSE(saved) << "saved " << *saved;
  EXPECT_EQ(saved.error().display().rfind("Job error: Download failed: redirect refused: ", 0), 0u)
      << saved.error().display();
  EXPECT_TRUE(machine.request_heads().empty());
  EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(UrlDownload, NoServerIsADownloadFailure) {
  test::TempDir tmp;
  const Result<fs::path> saved = download_swf(LoopbackServer::closed_base_url() + "/m.swf", {.folder = tmp.path()});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display().rfind("Job error: Download failed: ", 0), 0u) << saved.error().display();
}

}  // namespace
}  // namespace kestrel

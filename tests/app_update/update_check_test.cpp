/*
 * Runs the update check against a local HTTP server and compares its answer, or its failure text,
 * with the expected one. An environment variable names the site to ask, so a test starts the
 * server first, sets the variable to its address and then calls the check. Table rows get a server
 * of their own with scripted replies for the manifest path. The tables cover the forms a manifest
 * may take, how a found version compares with 1.0.0, and which statuses and redirects are
 * accepted.
 */
#include "app_update/update_check.h"

#include "failure_text.h"
#include "support/env.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kestrel::app_update {
namespace {

using test::HttpReply;
using test::LoopbackServer;

constexpr const char* kManifest = "/products/version.json";
constexpr const char* kNotFound = "Tarnwick SWF Converter version info not found";

// Runs the check against a local server that answers the manifest path with `manifest`.
struct CheckRun {
  // The server is built first, so its address exists when the variable is set. Members go in
  // reverse order, so env is destroyed while the server still stands; keep the two declared in
  // this order.
  explicit CheckRun(std::map<std::string, HttpReply> replies) : server(std::move(replies)) {
    env.set(kUpdateSiteVariable, server.base_url());
  }
  LoopbackServer server;
  test::ScopedEnv env;
};

// Writes each character as its byte followed by a zero byte, so "k" becomes 6B 00; this is right
// for ASCII only. No byte order mark is added, so the decoder has just the Content-Type charset to
// go by.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

Result<UpdateInfo> check_with(HttpReply manifest) {
  CheckRun run({{kManifest, std::move(manifest)}});
  return check_for_update();
}

// Closing the program ends a check that waits on a silent server.
TEST(UpdateCheck, AStopRequestCancelsACheckInFlight) {
  // The reply holds a newer version, so a check that ignored the stop and waited it out would
  // succeed and fail the test.
  HttpReply silent = test::reply(R"({"Tarnwick SWF Converter": "2.1"})", "application/json");
  silent.stall = std::chrono::seconds(25);
  CheckRun run({{kManifest, silent}});
  std::stop_source stop;
  // The stop is sent only after the server has the request, so it hits a check that is already
  // waiting. EXPECT lets the thread go on to request_stop even if the wait failed.
  std::thread closer([&] {
    EXPECT_TRUE(run.server.wait_for_request());
    stop.request_stop();
  });
  auto info = check_for_update(stop.get_token());
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable ends the whole process.
  closer.join();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), AppError::other("Failed to fetch version info: cancelled"));
}

TEST(UpdateCheck, AnswerIsTheUpdateInfoObject) {
  CheckRun run({{kManifest, test::reply(R"({"Tarnwick SWF Converter": "2.1"})", "application/json")}});
  auto answer = check_app_update_cmd();
  ASSERT_TRUE(answer) << answer.error().display();
  std::string base = run.server.base_url();
  // Compared as text, so the order of the keys and the lack of spaces count too. The manifest
  // gives only 2.1; the installer name is made from it, and the address from the site and that
  // name.
  EXPECT_EQ(
      *answer,
      R"({"currentVersion":"1.0.0","latestVersion":"2.1","updateAvailable":true,"downloadUrl":")" + base +
          R"(/products/TarnwickSWFConverter_Setup_2.1.exe","installerName":"TarnwickSWFConverter_Setup_2.1.exe"})");
  // A plain GET: no header of the program's own, such as a user agent.
  auto heads = run.server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /products/version.json HTTP/1.1\r\n"));
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
}

// An object is searched by product key: 1.1.0 under TarnwickSWFConverter beats 9.0.0 under
// kestrel, though that comes first in the text and is higher. Lists and plain lines instead take
// the greatest version found in installer names, so 1.10.0 beats 1.9.0. A body that is not wholly
// JSON falls back to lines, where a line counts only if its trimmed text is an installer name.
TEST(UpdateCheck, ManifestFormsTable) {
  struct Row {
    const char* what;
    std::string body;
    std::string content_type;
    std::optional<std::string> latest;  // none: the "not found" failure
    std::string installer;
  } rows[] = {
      {"the first product key wins over a higher version under a later key",
       R"({"kestrel": "9.0.0", "TarnwickSWFConverter": "1.1.0"})", "application/json", "1.1.0",
       "TarnwickSWFConverter_Setup_1.1.0.exe"},
      {"an installer name under a key keeps its letter case",
       R"({"TarnwickSWFConverter": "TARNWICKSWFCONVERTER_SETUP_1.4.0.EXE"})", "application/json", "1.4.0",
       "TARNWICKSWFCONVERTER_SETUP_1.4.0.EXE"},
      {"a key without a version passes on to the next key",
       R"({"TarnwickSWFConverter": "latest", "Kestrel": 2, "Morvenly Kestrel": "1.5.0"})", "application/json", "1.5.0",
       "TarnwickSWFConverter_Setup_1.5.0.exe"},
      {"keys holding objects, lists and numbers yield nothing",
       "{\"TarnwickSWFConverter\": {\"v\": \"1.2\"},\n\"Kestrel\": [\"kestrel_setup_1.9.0.exe\"],\n\"kestrel\": 3}",
       "application/json", std::nullopt, ""},
      {"a version text outside digits, dots and '+' is not taken", R"({"TarnwickSWFConverter": "1.2.3.4<b>"})",
       "application/json", std::nullopt, ""},
      {"a list is compared by number, not text",
       R"(["kestrel_setup_1.2.0.exe", "TarnwickSWFConverter_Setup_1.10.0.exe", "kestrel_setup_1.9.0.exe"])",
       "application/json", "1.10.0", "TarnwickSWFConverter_Setup_1.10.0.exe"},
      {"of equal versions in a list the later wins",
       R"(["kestrel_setup_1.2.exe", 7, null, "TarnwickSWFConverter_Setup_1.2.0.exe"])", "application/json", "1.2.0",
       "TarnwickSWFConverter_Setup_1.2.0.exe"},
      {"a list of bare versions yields nothing", R"(["1.2.0", "2.0.0"])", "application/json", std::nullopt, ""},
      {"plain lines, trimmed, the greatest wins",
       "TarnwickSWFConverter_Setup_1.2.0.exe\n   kestrel_setup_1.3.0.exe\r\n", "text/plain", "1.3.0",
       "kestrel_setup_1.3.0.exe"},
      {"a name inside markup does not count", "<a href=\"kestrel_setup_1.3.0.exe\">kestrel_setup_1.3.0.exe</a>\n",
       "text/html", std::nullopt, ""},
      {"JSON followed by more text is read line by line",
       "{\"TarnwickSWFConverter\": \"9.0.0\"}\nkestrel_setup_1.1.0.exe", "application/json", "1.1.0",
       "kestrel_setup_1.1.0.exe"},
      {"JSON that does not parse is read line by line", "{\nkestrel_setup_1.6.0.exe\n", "application/json", "1.6.0",
       "kestrel_setup_1.6.0.exe"},
      {"Unicode white space is trimmed", "\xC2\xA0kestrel_setup_1.8.0.exe\xE2\x80\x83\n", "text/plain", "1.8.0",
       "kestrel_setup_1.8.0.exe"},
      {"white space only", " \n\t\xE3\x80\x80\r\n", "text/plain", std::nullopt, ""},
      {"an empty body", "", "text/plain", std::nullopt, ""},
      {"the body is decoded in the charset of its Content-Type", utf16le("kestrel_setup_1.7.0.exe\r\n"),
       "text/plain; charset=\"UTF-16LE\"", "1.7.0", "kestrel_setup_1.7.0.exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto info = check_with(test::reply(row.body, row.content_type));
    if (!row.latest) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), AppError::other(kNotFound));
      continue;
    }
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->latest_version, *row.latest);
    EXPECT_EQ(info->installer_name, row.installer);
  }
}

TEST(UpdateCheck, VersionComparisonTable) {
  struct Row {
    std::string latest;
    bool available;
  } rows[] = {
      {"1.0.0", false}, {"1.0", false}, {"1.0.0.9", false}, {"+1.0.0", false}, {"0.9.9", false},
      {"1.0.1", true},  {"1.1", true},  {"2.0.0", true},    {"1.0.10", true},  {"0.99.99", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.latest);
    auto info = check_with(test::reply("kestrel_setup_" + row.latest + ".exe"));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->current_version, "1.0.0");
    // The version is reported as written, so "+1.0.0" keeps its plus sign though it compares equal
    // to 1.0.0.
    EXPECT_EQ(info->latest_version, row.latest);
    EXPECT_EQ(info->update_available, row.available);
  }
}

TEST(UpdateCheck, FailureTextsTable) {
  // Promises 1000 bytes but sends 23: status and headers arrive, so the failure belongs to reading
  // the body, not to fetching.
  HttpReply cut_short = test::reply("kestrel_setup_1.2.0.exe");
  cut_short.declared_length = 1000;
  HttpReply hang_up;
  hang_up.hang_up = true;
  auto redirect = [](std::string location) {
    HttpReply r{302, "Found", {{"Location", std::move(location)}}, "", {}, false};
    return r;
  };
  // The 500 row sends the phrase "Oops" but expects the standard one: the text is built from the
  // status number, not from what the server says.
  struct Row {
    const char* what;
    std::map<std::string, HttpReply> replies;
    std::string error_start;  // the whole text, or its start when the client's wording follows
    bool whole = true;
  } rows[] = {
      {"server error, with the standard phrase",
       {{kManifest, HttpReply{500, "Oops", {}, "x", {}, false}}},
       "Version server returned HTTP 500 Internal Server Error"},
      {"a status the client does not know",
       {{kManifest, HttpReply{599, "Odd", {}, "x", {}, false}}},
       "Version server returned HTTP 599 <unknown status code>"},
      {"not modified",
       {{kManifest, HttpReply{304, "Not Modified", {}, "", {}, false}}},
       "Version server returned HTTP 304 Not Modified"},
      {"no manifest", {}, "Version server returned HTTP 404 Not Found"},
      {"no answer", {{kManifest, hang_up}}, "Failed to fetch version info: ", false},
      {"a body cut short", {{kManifest, cut_short}}, "Failed to read version info: ", false},
      {"a redirect to plain http elsewhere",
       {{kManifest, redirect("http://192.0.2.1/products/version.json")}},
       "Failed to fetch version info: redirect refused: only https addresses are allowed: "
       "http://192.0.2.1/products/version.json"},
      {"a redirect to a file",
       {{kManifest, redirect("file:///etc/passwd")}},
       "Failed to fetch version info: redirect refused: ",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CheckRun run(row.replies);
    auto info = check_for_update();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), AppError::Kind::Other);
    expect_failure_text(info.error().message(), row.error_start, row.whole);
  }
}

TEST(UpdateCheck, StatusesAndRedirectsThatPass) {
  HttpReply status_299 = test::reply("kestrel_setup_1.2.0.exe");
  status_299.status = 299;
  // A relative Location is resolved against the server. Plain http passes here because the target
  // is on loopback; the same scheme elsewhere is refused in the table above.
  HttpReply moved{301, "Moved", {{"Location", "/mirror/list.txt"}}, "", {}, false};
  for (auto& [what, replies] : std::vector<std::pair<std::string, std::map<std::string, HttpReply>>>{
           {"status 299", {{kManifest, status_299}}},
           {"a redirect on the loopback server",
            {{kManifest, moved}, {"/mirror/list.txt", test::reply("kestrel_setup_1.2.0.exe")}}},
       }) {
    SCOPED_TRACE(what);
    CheckRun run(replies);
    auto info = check_for_update();
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->latest_version, "1.2.0");
    // The download address is built on the site, whatever the redirect.
    EXPECT_EQ(info->download_url, run.server.base_url() + "/products/kestrel_setup_1.2.0.exe");
  }
}

TEST(UpdateCheck, SiteAddressFromTheEnvironment) {
  test::ScopedEnv env;
  env.set(kUpdateSiteVariable, LoopbackServer::closed_base_url());
  auto refused = check_for_update();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Failed to fetch version info: ")) << refused.error().display();

  // Refused before any request, as the prefix about the client shows: plain http to another host,
  // a scheme that is not http even on loopback, an address without a scheme, and a local file.
  for (std::string site : {"http://example.com", "ftp://127.0.0.1", "127.0.0.1:8080", "file:///tmp"}) {
    SCOPED_TRACE(site);
    env.set(kUpdateSiteVariable, site);
    auto info = check_for_update();
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().display().starts_with("Failed to create HTTP client: update site address refused: "))
        << info.error().display();
  }
  // The trailing slash is dropped, since paths such as kManifest begin with one. From here only
  // update_site is called, so the test contacts no outside host.
  env.set(kUpdateSiteVariable, "https://updates.example.com/");
  EXPECT_EQ(update_site(), "https://updates.example.com");
  env.unset(kUpdateSiteVariable);
  auto built_in = update_site();
  ASSERT_TRUE(built_in) << built_in.error();
  EXPECT_TRUE(built_in->starts_with("https://")) << *built_in;
}

}  // namespace
}  // namespace kestrel::app_update

// Closing the window while transfers are in flight: the program and its web view's processes are
// gone within two seconds of the close, no installer starts and no partial file is left.
#include "window_fixture.h"

#include <iostream>

namespace kestrel::window_test {
namespace {

using test::HttpReply;
using test::LoopbackServer;

// How long after the close the process and its children may still be there.
constexpr auto kGoneWithin = 2s;

const std::string kMovie = std::string("FWS\x08\x20\x00\x00\x00", 8) + std::string(64 * 1024, '\0');

HttpReply silent() {
  HttpReply r = test::reply(R"({"Tarnwick SWF Converter": "2.1"})", "application/json");
  r.stall = 25s;
  return r;
}

HttpReply dripping(std::string body) {
  HttpReply r = test::reply(std::move(body), "application/octet-stream");
  r.drip = 100ms;
  return r;
}

// Waits up to kGoneWithin for every process in `pids` to have ended; those still alive.
std::vector<int> still_alive_after_close(const std::vector<int>& pids, std::chrono::steady_clock::time_point closed) {
  std::vector<int> alive;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(closed + kGoneWithin - std::chrono::steady_clock::now());
  const bool gone = test::eventually(
      [&] {
        alive.clear();
        for (int p : pids)
          if (process_alive(p)) alive.push_back(p);
        return alive.empty();
      },
      left, 20ms);
  if (gone) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    std::cout << "[CloseInFlight] " << pids.size() << " processes gone " << ms.count() << " ms after the close\n";
  }
  return alive;
}

std::string names_of(const std::vector<int>& pids) {
  std::string out;
  for (int p : pids) out += std::to_string(p) + " " + test::read_text(fs::path("/proc") / std::to_string(p) / "comm");
  return out;
}

class CloseInFlight : public Window {
 protected:
  fs::path downloads() const { return home() / "data" / "tarnwickswfconverter" / "downloads"; }
  fs::path updates() const { return home() / "data" / "kestrel" / "updates"; }
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }
};

// A page that starts the update check, a URL import and an installer download without waiting
// for them, and says so.
constexpr std::string_view kTransfersPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const report = (o) => kestrel.core.invoke('probe_report', { text: JSON.stringify(o) });
for (const [cmd, args] of [['check_app_update_cmd', {}], ['add_swf_from_url', { url: 'IMPORT' }],
                           ['install_app_update', { downloadUrl: 'INSTALLER' }]]) {
  kestrel.core.invoke(cmd, args).then((v) => report({ answered: cmd }), (e) => report({ failed: cmd, why: String(e) }));
}
report({ started: true });
</script></body></html>
)html";

TEST_F(CloseInFlight, UpdateCheckUrlImportAndInstallerDownloadEndWithTheWindow) {
  LoopbackServer update_site({{"/products/version.json", silent()}});
  LoopbackServer movies({{"/movie.swf", dripping(kMovie)}});
  const std::string installer = "#!/bin/sh\ntouch \"$HOME/installer-ran\"\n" + std::string(64 * 1024, '#');
  LoopbackServer installers({{"/products/setup.exe", dripping(installer)}});
  env_.set("KESTREL_UPDATE_SITE", update_site.base_url());

  std::string page(kTransfersPage);
  page.replace(page.find("IMPORT"), 6, movies.base_url() + "/movie.swf");
  page.replace(page.find("INSTALLER"), 9, installers.base_url() + "/products/setup.exe");
  test::write_text(home() / "probe.html", page);
  Probe probe(home() / "probe.html");
  ASSERT_TRUE(probe.started());
  const std::string id = visible_window(kTitle);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(probe.reports_with("started").empty()) << probe.text();
  for (auto* server : {&update_site, &movies, &installers}) ASSERT_TRUE(server->wait_for_request());
  // The two downloads are under way, their bodies dripping.
  ASSERT_TRUE(test::eventually([&] { return movies.body_bytes_sent() > 0 && installers.body_bytes_sent() > 0; }));
  auto children = descendants(probe.pid());
  ASSERT_FALSE(children.empty()) << "no web view processes found";

  close_request(id);
  const auto closed = std::chrono::steady_clock::now();
  auto everyone = children;
  everyone.push_back(probe.pid());
  const auto alive = still_alive_after_close(everyone, closed);
  EXPECT_TRUE(alive.empty()) << "still running " << kGoneWithin.count() << " s after the close: " << names_of(alive);
  auto out = probe.child().wait_with_output(30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), 0);

  EXPECT_FALSE(fs::exists(home() / "installer-ran"));
  EXPECT_TRUE(files_in(downloads()).empty()) << files_in(downloads()).front();
  EXPECT_TRUE(files_in(updates()).empty()) << files_in(updates()).front();
  const std::string log = log_text();
  EXPECT_NE(log.find("Window closing, cancelling all running jobs..."), std::string::npos) << log;
  // No job ran, so the end of the program cancelled none.
  EXPECT_EQ(log.find("[JobManager] All running jobs cancelled"), std::string::npos) << log;
}

// The real program checks for updates at start-up; a silent update site does not hold it up.
TEST_F(CloseInFlight, TheProgramEndsDuringASlowUpdateCheck) {
  LoopbackServer update_site({{"/products/version.json", silent()}});
  env_.set("KESTREL_UPDATE_SITE", update_site.base_url());
  auto program = start();
  const std::string id = visible_window(kTitle);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(update_site.wait_for_request()) << "the page did not check for updates";
  auto everyone = descendants(static_cast<int>(program.id()));
  everyone.push_back(static_cast<int>(program.id()));

  close_request(id);
  const auto alive = still_alive_after_close(everyone, std::chrono::steady_clock::now());
  EXPECT_TRUE(alive.empty()) << "still running " << kGoneWithin.count() << " s after the close: " << names_of(alive);
  auto out = finish(program);
  EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
  const std::string log = log_text();
  EXPECT_EQ(log.find("[JobManager] All running jobs cancelled"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrel::window_test

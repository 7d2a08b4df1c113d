// The real window answering thousands of page commands, as the page calls them through a long
// session: the window stays up and every call is answered. A reply value made in a JavaScript
// context other than the message's own brought the window down inside the JavaScript engine
// after a few hundred replies ("pas panic: deallocation did fail", SIGTRAP).
#include "window_fixture.h"

#include <iostream>

namespace kestrel::window_test {
namespace {

// Answered calls the page makes (at least) before it reports that it is done: about 65 rounds of
// adding, polling and clearing, where the fault brought the window down after 400 to 500.
constexpr int kReplies = 6000;

// Eleven movies of the corpus, copied into one folder under names of their own.
constexpr std::array<std::string_view, 11> kMovies = {
    "swf/open-flash-db-movies/blank/main.swf",   "swf/open-flash-db-movies/hello-world/main.swf",
    "swf/open-flash-db-movies/squares/main.swf", "swf/open-flash-db-movies/morph-rotating-square/main.swf",
    "swf/swfdec/test/image/morph-end-8.swf",     "swf/swfdec/test/image/gradient-ratios.swf",
    "swf/swfdec/test/image/fillstyle-order.swf", "swf/swfdec/test/image/image-lossless-alpha.swf",
    "swf/gnash/testsuite/samples/subshapes.swf", "swf/gnash/testsuite/samples/test_shape_tweening.swf",
    "swf/shumway/examples/timeline/Simple.swf",
};

// Run in the front end's page before its own scripts (tools/ui_host_window). Once the page has
// loaded (and polls on its own, as always), it adds the folder, polls the list, a job's detail
// and the settings as the page does, clears the list, and again, until REPLIES calls have been
// answered; every 100 answers it says how far it got.
constexpr std::string_view kScript = R"js(
window.addEventListener('load', async () => {
  const report = (o) => window.kestrel.core.invoke('host_report', { text: JSON.stringify(o) });
  let replies = 0;
  let next = 100;
  const failures = [];
  const call = async (cmd, args) => {
    try {
      return await window.kestrel.core.invoke(cmd, args);
    } catch (e) {
      failures.push(cmd + ': ' + String(e));
      return null;
    } finally {
      replies += 1;
      if (replies >= next) {
        next += 100;
        report({ replies });
      }
    }
  };
  let jobsSeen = 0;
  while (replies < REPLIES) {
    await call('add_folder', { path: 'FOLDER' });
    for (let i = 0; i < 30 && replies < REPLIES; i += 1) {
      const jobs = (await call('get_jobs')) || [];
      jobsSeen = Math.max(jobsSeen, jobs.length);
      if (jobs.length > 0) await call('get_job_detail', { jobId: jobs[i % jobs.length].job_id });
      await call('get_settings');
    }
    await call('clear_all_jobs');
  }
  await report({ done: replies, jobsSeen, failed: failures.length, firstFailures: failures.slice(0, 3) });
  window.close();
});
)js";

class CommandReplies : public Window {};

TEST_F(CommandReplies, ThousandsOfRepliesAllArriveAndTheWindowStaysUp) {
  const fs::path folder = home() / "movies";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < kMovies.size(); ++i) {
    const fs::path from = test::corpus_dir() / kMovies[i];
    ASSERT_TRUE(fs::exists(from)) << from << " is missing: the corpus is needed";
    fs::copy_file(from, folder / (std::to_string(i) + "-" + from.filename().string()));
  }
  std::string script(kScript);
  for (std::size_t at; (at = script.find("REPLIES")) != std::string::npos;)
    script.replace(at, 7, std::to_string(kReplies));
  script.replace(script.find("FOLDER"), 6, folder.string());
  test::write_text(home() / "replies.js", script);

  const auto started = std::chrono::steady_clock::now();
  Probe window(home() / "replies.js", KESTREL_UI_HOST_WINDOW);
  ASSERT_TRUE(window.started());
  const auto done = window.reports_with("done", 120s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto progress = window.reports_with("replies", 0s);
  const int reached = progress.empty() ? 0 : progress.back().value("replies", 0);
  auto out = window.child().wait_with_output(30s);
  ASSERT_TRUE(out);
  std::cout << "[CommandReplies] " << (done.empty() ? reached : done.front().value("done", 0)) << " replies in "
            << seconds << " s; the window ended with " << out->status.display() << "\n";

  ASSERT_FALSE(done.empty()) << "the window ended after about " << reached << " replies, with " << out->status.display()
                             << "\n"
                             << window.text();
  const auto& r = done.front();
  EXPECT_GE(r.value("done", 0), kReplies);
  EXPECT_EQ(r.value("failed", -1), 0) << r.dump();
  EXPECT_EQ(r.value("jobsSeen", 0), static_cast<int>(kMovies.size())) << r.dump();
  EXPECT_EQ(out->status.code(), 0) << out->status.display();
}

}  // namespace
}  // namespace kestrel::window_test

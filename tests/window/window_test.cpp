// The program's own window: its look, its page's limits and its close routine.
#include "window_fixture.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace kestrel::window_test {
namespace {

// "_NET_WM_ICON = 16, 16, 4280..., ..." as numbers.
std::vector<std::uint64_t> cardinals(const std::string& xprop_line) {
  // Whatever precedes the first '=' is dropped, and a reply without one gives an empty list, which
  // the caller's size check then reports. The space after each comma does no harm, as stoull skips
  // leading blanks; a piece that is not a number makes it throw.
  std::vector<std::uint64_t> values;
  auto eq = xprop_line.find('=');
  if (eq == std::string::npos) return values;
  std::istringstream in(xprop_line.substr(eq + 1));
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stoull(item));
  return values;
}

// Both runs share the fixture's folders and display, so what the first run stores is there for the
// second. The order matters: the light palette can be checked only before the theme button is
// clicked.
TEST_F(Window, AppearsWithItsTitleSizeLimitsIconAndLightPageAndKeepsTheDarkThemeAcrossARestart) {
  auto program = start();
  const std::string id = visible_window(kTitle);
  ASSERT_FALSE(id.empty()) << "no visible window titled " << kTitle;

  EXPECT_EQ(output_of("xdotool", {"getwindowname", id}), std::string(kTitle) + "\n");
  const std::string info = output_of("xwininfo", {"-id", id});
  // The newline closes the number, so that a width such as 12800 would not match.
  EXPECT_NE(info.find("Width: 1280\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 820\n"), std::string::npos) << info;
  const std::string hints = output_of("xprop", {"-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1100 by 700"), std::string::npos) << hints;

  // The icon on the window is the 16 × 16 picture of icon.ico, pixel for pixel (ARGB words).
  auto icon = app::window_icon();
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->width, 16);
  ASSERT_EQ(icon->rgba.size(), 1024u);
  // The format 32c prints each 32-bit item as a plain decimal number, which is the form
  // cardinals() can split.
  const auto words = cardinals(output_of("xprop", {"-id", id, "-notype", "32c", "_NET_WM_ICON"}));
  // The property holds the width, the height and then 16 × 16 = 256 pixels, so pixel i is words[2
  // + i].
  ASSERT_EQ(words.size(), 2u + 256u);
  EXPECT_EQ(words[0], 16u);
  EXPECT_EQ(words[1], 16u);
  for (std::size_t i = 0; i < 256; ++i) {
    const auto* p = &icon->rgba[i * 4];
    // The picture's bytes run R, G, B, A, while the property wants alpha on top: 12 34 56 ff
    // becomes 0xff123456. Alpha is widened before its shift, since 0xff << 24 does not fit in a
    // signed int.
    const std::uint64_t argb = (std::uint64_t{p[3]} << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
    if (words[2 + i] != argb) {
      ADD_FAILURE() << "icon pixel " << i << ": " << std::hex << words[2 + i] << " != " << argb;
      break;
    }
  }

  // The light palette is the first run's, with an empty job list.
  EXPECT_EQ(wait_for_colour(kMenuBar, kLightMenuBar, "light"), kLightMenuBar);
  EXPECT_EQ(screenshot("light").at(kJobList), kLightJobList);

  click(kThemeButton);
  // Seeing the dark menu bar before asking for the close shows that the click took effect while
  // the page was still there.
  EXPECT_EQ(wait_for_colour(kMenuBar, kDarkMenuBar, "dark"), kDarkMenuBar);
  close_request(id);
  auto first = finish(program);
  EXPECT_EQ(first.status.code(), 0) << first.stderr_bytes;

  // The page's storage outlives the run: the next start shows the dark palette.
  auto again = start();
  const std::string second_id = visible_window(kTitle);
  ASSERT_FALSE(second_id.empty());
  // Nothing is clicked in this run, so the dark colour has to come from what the first run kept.
  EXPECT_EQ(wait_for_colour(kMenuBar, kDarkMenuBar, "dark-after-restart"), kDarkMenuBar);
  close_request(second_id);
  auto second = finish(again);
  EXPECT_EQ(second.status.code(), 0) << second.stderr_bytes;
}

// A page of the program's origin that tries what the page must not do: host operations outside
// the permission list, a popup, frames and a navigation to another origin, and command calls
// from frames that are not of the program's origin. It reports through probe_report.
constexpr std::string_view kProbePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const report = (o) => kestrel.core.invoke('probe_report', { text: JSON.stringify(o) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const foreignCall = "<script>window.webkit.messageHandlers.kestrel.postMessage(JSON.stringify({cmd:'probe_report',args:{text:'FOREIGN CALL RAN'}}))<\/script>";
(async () => {
  const r = {};
  for (const op of ['plugin:window|set_title', 'plugin:window|close', 'plugin:shell|execute', 'plugin:webview|print']) {
    try { await kestrel.core.invoke(op, {}); r[op] = 'ran'; } catch (e) { r[op] = String(e); }
  }
  try { await kestrel.window.setTitle('changed'); r.setTitle = 'ran'; } catch (e) { r.setTitle = String(e); }
  r.formats = (await kestrel.core.invoke('get_output_formats')).length;
  r.popupOpened = window.open('BASE/popup', '_blank') !== null;
  const frame = document.createElement('iframe');
  frame.src = 'BASE/frame';
  document.body.appendChild(frame);
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.srcdoc = foreignCall;
  document.body.appendChild(sandboxed);
  const data = document.createElement('iframe');
  data.src = 'data:text/html,' + encodeURIComponent(foreignCall);
  document.body.appendChild(data);
  await sleep(2000);
  try { r.frame = frame.contentWindow.location.href; } catch (e) { r.frame = 'cross-origin'; }
  r.title = document.title;
  await report(r);
  location.href = 'BASE/away';
  await sleep(2000);
  await report({ still: location.href });
  window.close();
})().catch((e) => report({ failed: String(e) }).then(() => window.close()));
</script></body></html>
)html";

TEST_F(Window, PageCannotLeaveItsOriginNorCallFromAnotherNorUseUngrantedOperations) {
  // Each address the page tries has an answer here, so a load that got through would succeed and
  // leave a request head behind for the check further down.
  test::LoopbackServer server(
      {{"/popup", {.body = "popup"}}, {"/frame", {.body = "frame"}}, {"/away", {.body = "away"}}});
  std::string page(kProbePage);
  // Each turn searches from the start again, so the loop ends only because the server's address
  // does not itself contain BASE. The page holds the word three times.
  for (std::size_t at; (at = page.find("BASE")) != std::string::npos;) page.replace(at, 4, server.base_url());
  const fs::path page_file = home() / "probe.html";
  test::write_text(page_file, page);

  auto probe = platform::spawn({.program = KESTREL_PROBE_WINDOW,
                                .args = {page_file.string()},
                                .stdout_mode = platform::Stdio::Capture,
                                .stderr_mode = platform::Stdio::Capture});
  ASSERT_TRUE(probe);
  const std::string id = visible_window(kTitle);
  EXPECT_FALSE(id.empty());
  auto out = probe->wait_with_output(60s);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out) << out->stdout_bytes;
  EXPECT_EQ(out->status.code(), 0) << out->stderr_bytes;

  std::vector<nlohmann::json> reports;
  std::istringstream lines(out->stdout_bytes);
  // Lines are compared raw before parsing because the foreign frames send plain text, not JSON.
  // Parsing with exceptions off turns such a line into a discarded value, which is not an object
  // and so is not counted as a report.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line, "FOREIGN CALL RAN") << "a frame of another origin called a command";
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) reports.push_back(parsed);
  }
  // One report comes before the navigation attempt and one after it. A script error ahead of the
  // first report leaves a single one holding "failed", and the output is then printed.
  ASSERT_EQ(reports.size(), 2u) << out->stdout_bytes;
  const auto& r = reports[0];
  for (const char* op :
       {"plugin:window|set_title", "plugin:window|close", "plugin:shell|execute", "plugin:webview|print"}) {
    EXPECT_EQ(r.value(op, ""), std::string("Command ") + op + " not allowed by ACL");
  }
  EXPECT_EQ(r.value("setTitle", ""), "Command plugin:window|set_title not allowed by ACL");
  // This command is a permitted one; its answer shows that the refusals above are not just a
  // bridge that fails for every call.
  EXPECT_GT(r.value("formats", 0), 0);
  // The default is the failing value, so a report without this field does not pass.
  EXPECT_EQ(r.value("popupOpened", true), false);
  // The frame still holds its initial empty document, whose address the page may read. Had the
  // server's page loaded, reading it would have thrown and the report would say "cross-origin".
  EXPECT_EQ(r.value("frame", ""), "about:blank");
  EXPECT_EQ(r.value("title", ""), "probe");
  EXPECT_EQ(reports[1].value("still", ""), "kestrel://app/probe.html");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server.request_heads().empty()) << server.request_heads().front();

  const std::string log = log_text();
  EXPECT_NE(log.find("WARN kestrel_lib] Navigation to " + server.base_url() + "/away refused"), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN kestrel_lib] Navigation to " + server.base_url() + "/frame refused"), std::string::npos)
      << log;
}

enum class CloseBy { WindowManager, PageExit };

// Window already brings in the test base class, so only the parameter interface is added to it;
// GetParam() then tells which way to close.
class WindowClose : public Window, public ::testing::WithParamInterface<CloseBy> {};

// A stand-in FFmpeg: answers the encoder listing at once; an encoding run writes its pid and
// sleeps (as itself, so the pid is the sleeping process) without reading its input.
void write_sleeping_ffmpeg(const fs::path& script, const fs::path& pid_file) {
  // The arguments are padded with a blank on both sides, so -encoders matches only as a whole
  // word, be it first, last or alone. Pids are appended, one line for each encoding run.
  test::write_text(script,
                   "#!/bin/sh\n"
                   "case \" $* \" in *' -encoders '*)\n"
                   "  printf 'Encoders:\\n V..... = Video\\n ------\\n V....D libx264  libx264 H.264\\n'\n"
                   "  exit 0;;\n"
                   "esac\n"
                   "echo $$ >> '" +
                       pid_file.string() +
                       "'\n"
                       "exec sleep 120\n");
  // The file is written as plain text and needs the execute bit before it can be started by its
  // path.
  fs::permissions(script, fs::perms::owner_all);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so unlike
// process_alive() this holds only once the process has also been reaped; a refusal for lack of
// permission counts as existing too.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_P(WindowClose, WhileAJobRunsCancelsItKillsItsFfmpegAndExitsZero) {
  const fs::path ffmpeg = home() / "ffmpeg";
  const fs::path pids = home() / "ffmpeg.pids";
  write_sleeping_ffmpeg(ffmpeg, pids);
  // Written before the program starts, so that its first conversion already finds the script. The
  // paths go into the JSON unescaped and so must hold no quote or backslash.
  test::write_text(home() / "cfg" / "kestrel" / "kestrel.json",
                   R"({"output_dir":")" + (home() / "out").string() +
                       R"(","default_format":"mp4","default_quality":80,"max_concurrent_jobs":1,"ffmpeg_path":")" +
                       ffmpeg.string() + R"(","recent_files":[]})");
  // A movie long enough to be still converting when the window closes.
  test::SwfBuilder movie;
  // SWF measures the stage in twips, 20 to a pixel, so this is 160 × 120. The rate is 8.8 fixed
  // point: 12 << 8 is 12 frames a second, and 600 frames last 50 seconds.
  movie.stage({0, 3200, 0, 2400}).frame_rate(12 << 8);
  for (int i = 0; i < 600; ++i) movie.show_frame();
  const fs::path movie_file = home() / "movie.swf";
  {
    const auto bytes = movie.fws();
    std::ofstream(movie_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  auto program = start();
  const std::string id = visible_window(kTitle);
  ASSERT_FALSE(id.empty());
  // The drop is handled by the page, so the drag waits until the page has been drawn.
  ASSERT_EQ(wait_for_colour(kMenuBar, kLightMenuBar, "ready"), kLightMenuBar);

  // The movie is dragged from another window and dropped on the job list; the page's drop
  // handler adds it as a job.
  auto source = platform::spawn({.program = KESTREL_DRAG_SOURCE, .args = {"1380", "100", movie_file.string()}});
  ASSERT_TRUE(source);
  ASSERT_FALSE(visible_window("kestrel drag source").empty());
  // The press lands inside the source, which covers x 1380 to 1540, clear of the 1280 wide program
  // window. The short first move is enough for GTK to begin a drag; the later ones give the target
  // motion events to answer, and the last pause comes before the release so that the drop is
  // already accepted.
  pointer({"mousemove", "1450",      "170",       "sleep", "0.3",   "mousedown", "1",         "sleep",   "0.2",
           "mousemove", "1440",      "175",       "sleep", "0.2",   "mousemove", "1300",      "200",     "sleep",
           "0.2",       "mousemove", "600",       "220",   "sleep", "0.3",       "mousemove", "400",     "240",
           "sleep",     "0.3",       "mousemove", "390",   "245",   "sleep",     "0.5",       "mouseup", "1"});
  std::this_thread::sleep_for(1s);
  screenshot("after-drop");

  // Converting starts once the job is in the list; the stand-in then writes its pid.
  test::eventually(
      [&] {
        // The file is looked for before each click, so clicking stops once a conversion has begun.
        // Clicks that come before the job is listed are simply repeated 1.5 s later.
        if (fs::exists(pids)) return true;
        click(kConvertAllButton);
        return false;
      },
      40s, 1500ms);
  screenshot("running");
  ASSERT_TRUE(fs::exists(pids)) << "no conversion ran: the dropped movie was not added or not started\n" << log_text();
  const int pid = std::stoi(test::read_text(pids));
  // Without this, a script that had died by itself would pass the check after the close.
  ASSERT_FALSE(process_gone(pid));

  if (GetParam() == CloseBy::WindowManager) {
    close_request(id);
  } else {
    click_exit();
  }
  auto out = finish(program);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
  // Checked right after the exit with no waiting, so the process must be killed and reaped by
  // then. It sleeps for 120 s, far longer than the 30 s finish() allows, and so cannot have ended
  // on its own.
  EXPECT_TRUE(process_gone(pid)) << "FFmpeg stand-in " << pid << " outlived the program";

  const std::string log = log_text();
  const auto closing = log.find("INFO kestrel_lib] Window closing, cancelling all running jobs...\n");
  const auto killed = log.find("] [JobManager] All jobs cancelled and FFmpeg processes killed\n");
  ASSERT_NE(closing, std::string::npos) << log;
  ASSERT_NE(killed, std::string::npos) << log;
  // Both are offsets into the same log, so the smaller one was written first: the close is
  // announced before the jobs are reported as cancelled.
  EXPECT_LT(closing, killed);
}

INSTANTIATE_TEST_SUITE_P(Routes, WindowClose, ::testing::Values(CloseBy::WindowManager, CloseBy::PageExit),
                         [](const auto& info) {
                           // The name follows a slash in the test's full name and must be unique
                           // and made of letters, digits or underscores. It also keeps the two
                           // routes' screenshots apart, since screenshot() builds the file name
                           // from it.
                           return info.param == CloseBy::WindowManager ? std::string("CloseButton")
                                                                       : std::string("PageExit");
                         });

}  // namespace
}  // namespace kestrel::window_test

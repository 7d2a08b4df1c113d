#pragma once
// The window tests' fixture. The program's window, run for real under a virtual X display (Xvfb on a display of its own per
// test) with every user folder in a temporary folder. The page is driven with the pointer
// (xdotool), looked at through screenshots of the whole screen (kept in
// window-screenshots/ under the test build folder), and closed either the way a window manager
// closes it or through the page's Exit entry.
#include "app/window_icon.h"
#include "base/file_bytes.h"
#include "engine/image/image_codec.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/paths.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace kestrel::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Tarnwick SWF Converter";

// Where things are on the page at its fixed size (the window sits at the screen's top left).
struct Point {
  int x;
  int y;
};
constexpr Point kMenuBar{700, 14};   // an empty stretch of the menu bar
constexpr Point kJobList{330, 300};  // inside the empty job list, away from its hint
constexpr Point kThemeButton{439, 48};
constexpr Point kConvertAllButton{324, 48};
constexpr Point kFileMenu{25, 14};
constexpr Point kExitItem{33, 203};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// The palettes' menu bar (--bg-secondary) and job list (--bg-primary) colours.
constexpr Rgb kLightMenuBar{0xf5, 0xf5, 0xf5};
constexpr Rgb kLightJobList{0xff, 0xff, 0xff};
constexpr Rgb kDarkMenuBar{0x25, 0x25, 0x38};

inline std::string output_of(const std::string& program, std::vector<std::string> args) {
  auto out = platform::run({.program = program,
                            .args = std::move(args),
                            .stdout_mode = platform::Stdio::Capture,
                            .stderr_mode = platform::Stdio::Capture},
                           30s);
  return out ? out->stdout_bytes : std::string();
}

inline void pointer(std::vector<std::string> steps) { output_of("xdotool", std::move(steps)); }

// Xvfb on a display number it picks itself (-displayfd), killed with the fixture.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto child = platform::spawn({.program = "Xvfb",
                                  .args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                                  .stdout_mode = platform::Stdio::Pipe});
    if (!child) return;
    auto out = child->take_stdout();
    std::string number;
    std::array<std::byte, 64> buffer{};
    while (number.find('\n') == std::string::npos) {
      auto n = out.read(buffer);
      if (!n || *n == 0) break;
      number.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    if (auto end = number.find('\n'); end != std::string::npos) name_ = ":" + number.substr(0, end);
    child_.emplace(std::move(*child));
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<platform::Child> child_;
  std::string name_;
};

// True while the process exists and has not ended (a zombie has ended).
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The program's window showing a test page (probe_window, with its probe_report), or the front
// end with a script of the test's (ui_host_window, with its host_report), with its report lines
// read as they come: each report of the page is one line of JSON.
class Probe {
 public:
  explicit Probe(const fs::path& page_file, const std::string& program = KESTREL_PROBE_WINDOW) {
    auto child = platform::spawn({.program = program,
                                  .args = {page_file.string()},
                                  .stdout_mode = platform::Stdio::Pipe,
                                  .stderr_mode = platform::Stdio::Null});
    if (!child) return;
    child_.emplace(std::move(*child));
    reader_ = std::thread([this, out = child_->take_stdout()]() mutable {
      std::array<std::byte, 4096> buffer{};
      for (;;) {
        auto n = out.read(buffer);
        if (!n || *n == 0) break;
        std::lock_guard lock(mutex_);
        text_.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
    });
  }
  ~Probe() {
    if (child_) (void)child_->kill();
    if (reader_.joinable()) reader_.join();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return child_.has_value(); }
  int pid() const { return static_cast<int>(child_->id()); }
  platform::Child& child() { return *child_; }

  // The reports so far that hold `key`, waiting up to `limit` for the first one (no longer once
  // the window has ended).
  std::vector<nlohmann::json> reports_with(const std::string& key, std::chrono::milliseconds limit = 60s) {
    std::vector<nlohmann::json> found;
    test::eventually(
        [&] {
          const bool ended = !process_alive(pid());
          if (ended) std::this_thread::sleep_for(200ms);  // the last lines on their way are read
          found.clear();
          std::istringstream lines(text());
          for (std::string line; std::getline(lines, line);) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains(key)) found.push_back(parsed);
          }
          return !found.empty() || ended;
        },
        limit, 50ms);
    return found;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::optional<platform::Child> child_;
  std::mutex mutex_;  // guards text_
  std::string text_;
  std::thread reader_;
};

// Every living process below `pid` (its children, theirs, ...).
inline std::vector<int> descendants(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// The resident memory of a process in bytes (0 once it is gone).
inline std::uint64_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Screenshot {
  RgbaImage image;
  Rgb at(Point p) const {
    if (static_cast<std::uint32_t>(p.x) >= image.width || static_cast<std::uint32_t>(p.y) >= image.height)
      return {-1, -1, -1};
    const std::size_t i = (static_cast<std::size_t>(p.y) * image.width + static_cast<std::size_t>(p.x)) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]};
  }
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    env_.set("DISPLAY", display_.name());
    env_.set("GDK_BACKEND", "x11");
    env_.unset("WAYLAND_DISPLAY");
    env_.user_in(home());
    env_.set("XDG_CACHE_HOME", (home() / "cache").string());
    test::write_text(home() / "cfg" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    fs::create_directories(shots_dir());
  }

  fs::path home() const { return dir_.path(); }
  fs::path shots_dir() const { return fs::path(KESTREL_TEST_BINARY_DIR) / "window-screenshots"; }
  std::string log_text() const { return test::read_text(home() / "data" / "kestrel" / "logs" / "kestrel.log"); }

  platform::Child start() {
    auto child = platform::spawn({.program = KESTREL_PROGRAM,
                                  .args = {},
                                  .stdout_mode = platform::Stdio::Capture,
                                  .stderr_mode = platform::Stdio::Capture});
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return std::move(*child);
  }

  // The visible window with this title, waiting up to 30 s for it; "" when none appeared.
  static std::string visible_window(std::string_view title) {
    const std::string pattern = "^" + std::string(title) + "$";
    std::string id;
    test::eventually(
        [&] {
          std::istringstream ids(output_of("xdotool", {"search", "--onlyvisible", "--name", pattern}));
          return static_cast<bool>(ids >> id);
        },
        30s, 100ms);
    return id;
  }

  Screenshot screenshot(const std::string& name) {
    // A parameterised test's name holds a "/".
    std::string stem = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
    std::replace(stem.begin(), stem.end(), '/', '-');
    const std::string safe = (shots_dir() / (stem + ".png")).string();
    output_of("import", {"-window", "root", safe});
    Screenshot shot;
    if (auto bytes = read_file_bytes(safe)) {
      if (auto decoded = image::decode_image(*bytes, image::DecodeLimits{})) shot.image = std::move(*decoded);
    }
    return shot;
  }

  // Screenshots until the pixel at `p` has colour `want` (up to 30 s); the last one's colour.
  Rgb wait_for_colour(Point p, Rgb want, const std::string& name) {
    Rgb seen{-1, -1, -1};
    test::eventually(
        [&] {
          seen = screenshot(name).at(p);
          return seen == want;
        },
        30s, 250ms);
    return seen;
  }

  static void close_request(const std::string& window) { output_of(KESTREL_X_CLOSE, {window}); }

  // Leaves through the page's File menu, which opens while the pointer is over it.
  static void click_exit() {
    // Kept as laid out, a row per case or group, so that it reads as a table.
    // clang-format off
    pointer({"mousemove", std::to_string(kFileMenu.x), std::to_string(kFileMenu.y), "sleep", "0.3", "mousemove", "30",
             "60", "sleep", "0.3", "mousemove", "33", "150", "sleep", "0.3", "mousemove", std::to_string(kExitItem.x),
             std::to_string(kExitItem.y), "sleep", "0.5", "click", "1"});
    // clang-format on
  }

  static void click(Point p) {
    pointer({"mousemove", std::to_string(p.x), std::to_string(p.y), "sleep", "0.2", "mousemove",
             std::to_string(p.x + 1), std::to_string(p.y), "sleep", "0.2", "click", "1"});
  }

  platform::Output finish(platform::Child& child) {
    auto out = child.wait_with_output(30s);
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return platform::Output{platform::ExitStatus::from_wait_status(-1), "", "", false};
    }
    return std::move(*out);
  }

  test::TempDir dir_;
  VirtualDisplay display_;
  test::ScopedEnv env_;
};

}  // namespace kestrel::window_test

// The preview commands as the page reaches them: through command_host, run as a child, one
// request at a time.
#include "platform/process.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/preview_movies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PreviewMovie;

class PreviewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.user_in(dir_.path());
    auto child = platform::spawn({.program = KESTREL_COMMAND_HOST,
                                  .args = {},
                                  .stdin_mode = platform::Stdio::Pipe,
                                  .stdout_mode = platform::Stdio::Pipe});
    ASSERT_TRUE(child);
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }

  // Sends one command and waits for its answer line: the value, or the error text as a string
  // inside {"error": …}. With `pixels` false a frame's "rgba" array is left out (it is millions
  // of numbers, slow to read back), and "rgba_bytes" tells the length of its text instead.
  json call(const std::string& cmd, const json& args = nullptr, bool pixels = true) {
    json request{{"id", ++id_}, {"cmd", cmd}};
    if (!args.is_null()) request["args"] = args;
    EXPECT_TRUE(in_.write_all(request.dump() + "\n"));
    std::string line;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      std::byte chunk[1 << 16];
      auto n = out_.read(chunk);
      if (!n || *n == 0) {
        ADD_FAILURE() << "command_host ended before answering " << cmd;
        return json{{"error", "no answer"}};
      }
      buffer_.append(reinterpret_cast<const char*>(chunk), *n);
    }
    std::size_t rgba_text = 0;
    if (const auto at = line.find(",\"rgba\":["); !pixels && at != std::string::npos) {
      rgba_text = line.size() - at;
      line = line.substr(0, at) + ",\"rgba_bytes\":" + std::to_string(rgba_text) + "}}";
    }
    json answer = json::parse(line);
    EXPECT_EQ(answer["id"], id_);
    return answer["ok"] == true ? answer["value"] : json{{"error", answer["error"]}};
  }
  static json error(const std::string& text) { return json{{"error", text}}; }
  // The index of the frame a frame command answers.
  json frame(const std::string& cmd) { return call(cmd, nullptr, false)["frame"]; }

  fs::path movie(const std::string& name, PreviewMovie m = {}) {
    return test::write_preview_movie(dir_.path() / name, m);
  }
  // The host's preview sound: the one "preview_audio_<instance>.wav" of the preview folder, or a
  // path where nothing is when there is none.
  fs::path sound_file() const {
    const fs::path folder = dir_.path() / "data" / "kestrel" / "preview";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("preview_audio_") && name.ends_with(".wav")) return it->path();
    }
    return folder / "none.wav";
  }

  // The child's peak resident memory in KiB, from its status file.
  long peak_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", child_->id()));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Ends the input and waits for the host to exit.
  int finish() {
    in_.close();
    auto status = child_->wait();
    return status && status->code() ? *status->code() : -1;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::optional<platform::Child> child_;
  platform::PipeWriter in_;
  platform::PipeReader out_;
  std::string buffer_;
  int id_ = 0;
};

TEST_F(PreviewCommands, BeforeAnyLoadFramesFailAndTheRestAnswerNull) {
  EXPECT_EQ(call("get_preview_frame"), error("SWF runtime error: No SWF loaded for preview"));
  EXPECT_EQ(call("get_preview_info"), error("SWF runtime error: No SWF loaded for preview"));
  EXPECT_EQ(call("advance_preview_frame"), error("SWF runtime error: No SWF loaded"));
  EXPECT_EQ(call("seek_preview", {{"frame", 0}}), error("SWF runtime error: No SWF loaded"));
  EXPECT_EQ(call("unload_preview"), json(nullptr));
  EXPECT_EQ(call("get_preview_audio_path"), json(nullptr));
  for (const json& frame : {json(-1), json(1.5), json(4294967296.0), json("3"), json(nullptr)}) {
    SCOPED_TRACE(frame.dump());
    const json answer = call("seek_preview", {{"frame", frame}});
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_TRUE(
        answer["error"].get<std::string>().starts_with("Invalid argument \"frame\" of command \"seek_preview\""))
        << answer;
  }
  EXPECT_EQ(call("load_preview", {{"path", 7}})["error"].get<std::string>().substr(0, 44),
            "Invalid argument \"path\" of command \"load_pre");
  EXPECT_EQ(finish(), 0);
}

TEST_F(PreviewCommands, LoadStepSeekAndInfoOfAMovieWithSound) {
  const fs::path path = movie("hd.swf", {.frames = 10, .width = 1920, .height = 1080, .sound = true});
  const json info = call("load_preview", {{"path", path.string()}});
  ASSERT_FALSE(info.contains("error")) << info;
  EXPECT_EQ(info["file_path"], path.string());
  EXPECT_EQ(info["file_name"], "hd.swf");
  EXPECT_EQ(info["width"], 1920);
  EXPECT_EQ(info["height"], 1080);
  EXPECT_EQ(info["total_frames"], 10);
  EXPECT_EQ(info["has_audio"], true);

  // Answered once the track is built: the host's own sound file in the preview folder.
  const json sound = call("get_preview_audio_path");
  EXPECT_EQ(sound, sound_file().string());
  EXPECT_TRUE(fs::exists(sound_file()));

  const json first = call("get_preview_frame");
  EXPECT_EQ(first["width"], 1280);
  EXPECT_EQ(first["height"], 720);
  EXPECT_EQ(first["frame"], 0);
  ASSERT_EQ(first["rgba"].size(), 1280u * 720 * 4);
  // Frame 0 places a red rectangle over the top-left quarter; the rest is the white stage.
  const auto px = [&](const json& f, std::size_t x, std::size_t y) {
    const std::size_t at = (y * 1280 + x) * 4;
    return std::vector<int>{f["rgba"][at], f["rgba"][at + 1], f["rgba"][at + 2], f["rgba"][at + 3]};
  };
  EXPECT_EQ(px(first, 100, 100), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(first, 1000, 600), (std::vector<int>{255, 255, 255, 255}));

  EXPECT_EQ(call("seek_preview", {{"frame", 1000}}), json(nullptr));
  EXPECT_EQ(frame("get_preview_frame"), 9);
  EXPECT_EQ(frame("advance_preview_frame"), 0);
  EXPECT_EQ(call("seek_preview", {{"frame", 3}}), json(nullptr));
  EXPECT_EQ(call("get_preview_info"),
            json::parse(R"({"current_frame":3,"dimensions":[1280,720],"fps":null,"loaded":true,"total_frames":null})"));
  EXPECT_EQ(frame("advance_preview_frame"), 4);

  // The same file again is a new load with a new id; the sound is extracted again.
  const json again = call("load_preview", {{"path", path.string()}});
  EXPECT_NE(again["id"], info["id"]);
  EXPECT_EQ(frame("get_preview_frame"), 0);
  EXPECT_EQ(call("get_preview_audio_path"), sound);
  EXPECT_TRUE(fs::exists(sound_file()));

  // At the end of the input the host stops the preview thread, which removes the sound.
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(fs::exists(sound_file()));
}

TEST_F(PreviewCommands, FailedLoadsKeepTheMovieWithoutItsSound) {
  ASSERT_FALSE(
      call("load_preview", {{"path", movie("a.swf", {.frames = 5, .sound = true}).string()}}).contains("error"));
  ASSERT_EQ(call("seek_preview", {{"frame", 2}}), json(nullptr));
  ASSERT_TRUE(call("get_preview_audio_path").is_string());

  const fs::path missing = dir_.path() / "missing.swf";
  EXPECT_EQ(call("load_preview", {{"path", missing.string()}}),
            error("SWF parse error: Failed to read preview file: No such file or directory (os error 2)"));
  EXPECT_EQ(call("get_preview_audio_path"), json(nullptr));
  EXPECT_FALSE(fs::exists(sound_file()));
  EXPECT_EQ(frame("get_preview_frame"), 2);
  EXPECT_EQ(frame("advance_preview_frame"), 3);

  // A crafted stage is refused before anything is made for it.
  const long before = peak_kib();
  EXPECT_EQ(
      call("load_preview", {{"path", movie("huge.swf", {.frames = 1, .width = 60000, .height = 60000}).string()}}),
      error("Render error: Preview render engine failed: stage 60000x60000 too large"));
  EXPECT_LT(peak_kib() - before, 256 * 1024);
  EXPECT_EQ(frame("get_preview_frame"), 3);

  // A movie without sound replaces the sound of the one before.
  ASSERT_FALSE(call("load_preview", {{"path", movie("b.swf", {.sound = true}).string()}}).contains("error"));
  ASSERT_TRUE(call("get_preview_audio_path").is_string());
  ASSERT_TRUE(fs::exists(sound_file()));
  const json silent =
      call("load_preview", {{"path", movie("c.swf", {.frames = 2, .width = 2000, .height = 1500}).string()}});
  EXPECT_EQ(silent["has_audio"], false);
  EXPECT_EQ(call("get_preview_audio_path"), json(nullptr));
  EXPECT_FALSE(fs::exists(sound_file()));
  const json scaled = call("get_preview_frame", nullptr, false);
  EXPECT_EQ(scaled["width"], 1280);
  EXPECT_EQ(scaled["height"], 960);

  // Unload answers null; afterwards nothing is loaded.
  EXPECT_EQ(call("unload_preview"), json(nullptr));
  EXPECT_EQ(call("get_preview_frame"), error("SWF runtime error: No SWF loaded for preview"));
  EXPECT_EQ(call("unload_preview"), json(nullptr));
  EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace kestrel

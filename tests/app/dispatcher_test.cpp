/*
 * Tests how a Dispatcher finds a command by name, runs it alongside others and hands its result to
 * a reply callback, and how reply_envelope turns that result into JSON text. Replies reach the
 * tests through promises, since a call may return before its command has finished. The fixture
 * supplies an AppState built on a temporary user folder; the concurrency test brings its own
 * registry.
 */
#include "app/dispatcher.h"

#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

// The program's dispatcher over a state whose folders lie in a temporary folder.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment has to point at the temporary folder before AppSettings::load runs, or the
    // settings would not come from there.
    env_.user_in(dir_.path());
    state_ = std::make_unique<commands::AppState>(AppSettings::load());
  }
  // The page's view of one call: the envelope it unwraps.
  std::string call(Dispatcher& d, const std::string& name, const std::string& args) {
    std::promise<std::string> answer;
    d.call(name, args, [&](const commands::CommandResult& r) { answer.set_value(reply_envelope(r)); });
    // Blocks until the callback has run, so a call that is never answered hangs the test; a second
    // answer would make set_value throw.
    return answer.get_future().get();
  }

  // Destroyed in reverse order: the state goes first, then the environment, then the folder.
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::unique_ptr<commands::AppState> state_;
};

TEST_F(DispatcherTest, NamesMatchExactlyAndAnswerInTheEnvelope) {
  Dispatcher d(*state_);
  struct Row {
    const char* name;
    const char* args;
    const char* envelope_start;  // the answer begins with this
  };
  // Commands without parameters ignore the argument text, so raw bytes still succeed there, while
  // save_settings tells a missing key, non-JSON text and a wrong type apart. The first row needs
  // the j delimiter because the quote after (H.264) would end a plain raw string.
  const Row rows[] = {
      {"get_output_formats", "", R"j({"ok":true,"value":[{"ext":"mp4","id":"mp4","name":"MP4 (H.264)"},)j"},
      {"get_output_formats", "\x01\x02 raw bytes", R"({"ok":true,"value":[{"ext":"mp4")"},
      {"get_settings", "", R"({"ok":true,"value":{"output_dir":)"},
      {"get_settings", "{\"unused\":1}", R"({"ok":true,"value":{"output_dir":)"},
      {"get_swf_import_dir", "{}", R"({"ok":true,"value":")"},
      {"save_settings", "{}",
       R"({"ok":false,"error":"Invalid argument \"settings\" of command \"save_settings\": the key is missing"})"},
      {"save_settings", "\x01\x02 raw bytes",
       R"({"ok":false,"error":"Invalid argument \"settings\" of command \"save_settings\": the arguments are not a JSON object"})"},
      {"save_settings", R"({"settings":{"output_dir":5}})",
       R"({"ok":false,"error":"Invalid argument \"settings\" of command \"save_settings\": )"},
      {"Get_settings", "", R"({"ok":false,"error":"Command Get_settings not found"})"},
      {"GET_SETTINGS", "", R"({"ok":false,"error":"Command GET_SETTINGS not found"})"},
      {"get_settings ", "", R"({"ok":false,"error":"Command get_settings  not found"})"},
      {" get_settings", "", R"({"ok":false,"error":"Command  get_settings not found"})"},
      {"get_setting", "", R"({"ok":false,"error":"Command get_setting not found"})"},
      {"check_app_update", "", R"({"ok":false,"error":"Command check_app_update not found"})"},
      {"plugin:dialog|open", "", R"({"ok":false,"error":"Command plugin:dialog|open not found"})"},
      {"", "", R"({"ok":false,"error":"Command  not found"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(call(d, row.name, row.args).starts_with(row.envelope_start)) << call(d, row.name, row.args);
  }
  // An unknown name is not handled: the reply is left to the caller.
  bool replied = false;
  EXPECT_FALSE(d.invoke_handler("get_jobz", std::string(), [&](const commands::CommandResult&) { replied = true; }));
  // Waiting first gives a late reply the chance to show up before the flag is read.
  d.wait_idle();
  EXPECT_FALSE(replied);
}

// Calls sent without waiting run at the same time: the first finishes only after the second ran.
TEST_F(DispatcherTest, CallsRunConcurrentlyAndEachGetsItsOwnAnswer) {
  // Run one after the other, the first command would wait on this latch forever, so lost
  // concurrency shows as a hang, not a failed expectation.
  std::latch second_started(1);
  commands::CommandRegistry registry;
  registry.add("first", [&](commands::AppState&) {
    second_started.wait();
    return commands::answer_json("first");
  });
  registry.add("second", [&](commands::AppState&) {
    second_started.count_down();
    return commands::answer_json("second");
  });
  Dispatcher d(std::move(registry), *state_);
  std::promise<std::string> a, b;
  d.call("first", std::string(), [&](const commands::CommandResult& r) { a.set_value(r->text); });
  d.call("second", std::string(), [&](const commands::CommandResult& r) { b.set_value(r->text); });
  EXPECT_EQ(a.get_future().get(), "\"first\"");
  EXPECT_EQ(b.get_future().get(), "\"second\"");
}

TEST(ReplyEnvelope, FailureTextIsOneJsonStringEvenWithInvalidUtf8) {
  EXPECT_EQ(reply_envelope(commands::answer_null()), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("Job error: Job \"x\" not found"))),
            R"({"ok":false,"error":"Job error: Job \"x\" not found"})");
  // The byte 0xFF never occurs in UTF-8; it is replaced by U+FFFD, encoded as EF BF BD, and the
  // text around it is kept.
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("bad \xff path"))),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD path\"}");
}

}  // namespace
}  // namespace kestrel::app

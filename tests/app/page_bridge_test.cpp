// The page's calls into the host, without a window: who is heard, which host operations the
// permission list refuses, and what reaches the dispatcher.
#include "app/page_bridge.h"

#include "app/permissions.h"
#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

namespace kestrel::app {
namespace {

using nlohmann::json;

// JSON messages are handed to PageBridge::handle as if a page had sent them, and the envelope that
// comes back is compared. send() puts a new bridge in front of the fixture's one dispatcher, so
// settings and the call counter last through a test while the bridge does not. The counting
// command shows whether a refused call ran all the same, which the envelope alone could not prove.
// The shell-target and drop-script tests need no fixture and call their functions directly.
constexpr std::string_view kOrigin = "kestrel://app";
constexpr std::string_view kPage = "kestrel://app/index.html";

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.user_in(dir_.path());
    // Loaded after the environment is set, so the settings come from the scratch user and not from
    // whoever runs the tests.
    state_ = std::make_unique<commands::AppState>(AppSettings::load());
    commands::CommandRegistry registry = program_commands();
    // Added before the registry is moved into the dispatcher; it then runs by the same path as the
    // program's own commands.
    registry.add("count_call", [this](commands::AppState&) {
      ++own_calls_;
      return commands::answer_null();
    });
    dispatcher_ = std::make_unique<Dispatcher>(std::move(registry), *state_);
  }

  // The envelope the page receives for one message.
  // The envelope for one message; the page's token is added unless the message names one.
  json send(std::string_view page_uri, json message) {
    PageBridge bridge(*dispatcher_, std::string(kOrigin), kToken);
    // A token that is present but null counts as named and goes out unchanged, so a test can send
    // a bad token on purpose.
    if (message.is_object() && !message.contains("token")) message["token"] = kToken;
    // The future makes the call synchronous whichever thread answers, and keeps `answer` and
    // `bridge` alive until the callback has run. A bridge that never answered would hang the test.
    std::promise<std::string> answer;
    bridge.handle(page_uri, message.dump(), [&](std::string body) { answer.set_value(std::move(body)); });
    return json::parse(answer.get_future().get());
  }
  static constexpr const char* kToken = "2b4c8f0e-1d3a-4f6b-9c7e-5a0d2e4f6a8b";

  test::TempDir dir_;
  test::ScopedEnv env_;
  std::unique_ptr<commands::AppState> state_;
  // Works on *state_, so it is declared after it and destroyed before it.
  std::unique_ptr<Dispatcher> dispatcher_;
  // Atomic, so the count holds whichever thread the dispatcher runs the command on.
  std::atomic<int> own_calls_{0};
};

TEST_F(PageBridgeTest, OwnCommandsRunOnlyForPagesOfTheProgramsOrigin) {
  const json call = {{"cmd", "count_call"}, {"args", json::object()}};
  EXPECT_EQ(send(kPage, call), json::parse(R"({"ok":true,"value":null})"));
  // A fragment after the page's address does not change its origin.
  EXPECT_EQ(send("kestrel://app/index.html#jobs", call)["ok"], true);
  EXPECT_EQ(own_calls_.load(), 2);

  struct Row {
    const char* uri;
  };
  for (const Row& row :
       {Row{"http://127.0.0.1:8000/index.html"}, Row{"kestrel://application/index.html"}, Row{"kestrel://app.example/"},
        Row{"kestrel-asset://localhost/x"}, Row{"about:blank"}, Row{"file:///index.html"}, Row{""}}) {
    SCOPED_TRACE(row.uri);
    EXPECT_EQ(send(row.uri, call),
              (json{{"ok", false}, {"error", "Command calls from " + std::string(row.uri) + " refused"}}));
  }
  // A frame inside the page has no token, or a wrong one.
  for (const json& token : {json(nullptr), json(""), json("2b4c8f0e"), json(42)}) {
    SCOPED_TRACE(token.dump());
    json message = call;
    // Null, empty, the first eight characters of the real token, and a number: each is set here so
    // that send() does not fill in the right one.
    message["token"] = token;
    EXPECT_EQ(send(kPage, message), (json{{"ok", false}, {"error", "Command call without the page's token refused"}}));
  }
  // Still the two calls from the top of the test; every refusal since then came before the
  // command.
  EXPECT_EQ(own_calls_.load(), 2) << "a command ran for a foreign page";

  // A real command answers through the dispatcher's envelope.
  auto formats = send(kPage, {{"cmd", "get_output_formats"}});
  EXPECT_EQ(formats["ok"], true);
  EXPECT_TRUE(formats["value"].is_array());
  EXPECT_EQ(send(kPage, {{"cmd", "no_such_command"}})["error"], "Command no_such_command not found");
  EXPECT_EQ(send(kPage, {{"args", json::object()}})["error"], "Request has no \"cmd\" string");
}

TEST_F(PageBridgeTest, HostOperationsOutsideThePermissionListAreRefusedWithTheAclText) {
  // The last two entries, a bare prefix and an unknown plugin, get the same refusal as known
  // operations, not the "not found" of an unknown command.
  for (const char* op :
       {"plugin:window|set_title", "plugin:window|show", "plugin:window|hide", "plugin:window|close",
        "plugin:window|set_focus", "plugin:window|set_size", "plugin:app|app_hide", "plugin:webview|print",
        "plugin:webview|set_webview_zoom", "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|stdin_write",
        "plugin:shell|kill", "plugin:dialog|exec", "plugin:", "plugin:nothing"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(send(kPage, {{"cmd", op}, {"args", {{"title", "x"}}}}),
              (json{{"ok", false}, {"error", std::string("Command ") + op + " not allowed by ACL"}}));
  }
  // Granted operations that need no window answer; those that do fail without one.
  EXPECT_EQ(send(kPage, {{"cmd", "plugin:app|name"}})["value"], "Tarnwick SWF Converter");
  EXPECT_EQ(send(kPage, {{"cmd", "plugin:app|version"}})["value"], "1.0.0");
  EXPECT_EQ(send(kPage, {{"cmd", "plugin:app|identifier"}})["value"], "com.kestrel.app");
  // Only the failure is checked, since the operation is granted and its error text is not the ACL
  // refusal tested above.
  EXPECT_EQ(send(kPage, {{"cmd", "plugin:dialog|open"}})["ok"], false);
  // The same granted operation from another origin or for another window is refused.
  EXPECT_FALSE(operation_admitted("plugin:dialog|open", "main", false));
  EXPECT_FALSE(operation_admitted("plugin:dialog|open", "other", true));
  // The accepted combination; the two calls above each change one argument of it.
  EXPECT_TRUE(operation_admitted("plugin:dialog|open", "main", true));
}

TEST(ShellTarget, OnlyMailTelephoneAndWebAddressesAreOpened) {
  struct Row {
    const char* target;
    bool allowed;
  };
  for (const Row& row :
       {Row{"https://www.example.com/", true}, Row{"http://example.com", true}, Row{"mailto:someone@example.com", true},
        Row{"tel:123456", true}, Row{"https://", false}, Row{"https://x", false}, Row{"file:///etc/passwd", false},
        Row{"ftp://example.com/file", false}, Row{"/usr/bin/xterm", false}, Row{"javascript:alert(1)", false},
        Row{" https://example.com", false}, Row{"", false}}) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(shell_target_allowed(row.target), row.allowed);
  }
}

TEST(DropScript, HandsThePathsAndPositionToThePageListeners) {
  // The quotes in the first name must come out escaped, or they would end the string inside the
  // script.
  desktop::DropEvent drop{desktop::DropEvent::Kind::Drop, {"/home/u/a \"b\".swf", "/tmp/c.swf"}, 12, 34};
  EXPECT_EQ(
      PageBridge::drop_script(drop),
      R"js(window.__kestrelDeliver && window.__kestrelDeliver("window:drag-drop", {"paths":["/home/u/a \"b\".swf","/tmp/c.swf"],"position":{"x":12,"y":34}});)js");
  // Leaving carries no paths or position, so its payload is an empty object.
  EXPECT_EQ(PageBridge::drop_script({desktop::DropEvent::Kind::Leave, {}, 0, 0}),
            R"js(window.__kestrelDeliver && window.__kestrelDeliver("window:drag-leave", {});)js");
  // Characters beyond ASCII travel escaped, so no line separator breaks the script.
  const std::string s = PageBridge::drop_script({desktop::DropEvent::Kind::Enter, {"/tmp/\u2028\u00e9.swf"}, 0, 0});
  EXPECT_NE(s.find(R"("paths":["/tmp/\u2028\u00e9.swf"])"), std::string::npos) << s;
}

}  // namespace
}  // namespace kestrel::app

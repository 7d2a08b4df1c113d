#pragma once
// The page's calls into the host: each message is {"token": t, "cmd": name, "args": {...}},
// answered with the reply envelope of the dispatcher ({"ok":true,"value":…} or
// {"ok":false,"error":"…"}). Only the program's own page is heard: the view must show a page of
// the program's origin, and the message must carry the token that the host script gave that
// page's top frame alone (frames inside it, which may be of other origins, do not have it). Names with the "plugin:" prefix are host
// operations, run on the main thread when the permission list grants them; every other name
// goes to the dispatcher.

#include "app/dispatcher.h"
#include "platform/desktop/web_window.h"

#include <string>
#include <string_view>

namespace kestrel::app {

// "Command calls from <uri> refused": a message from a page outside the program's origin.
std::string foreign_origin(std::string_view page_uri);
// "Command call without the page's token refused": a message from a frame inside the page.
inline constexpr std::string_view kForeignFrame = "Command call without the page's token refused";

// Where the host script holds its token.
inline constexpr std::string_view kTokenPlaceholder = "@CHANNEL_TOKEN@";
// Stands in the host script for the address local files are served under.
inline constexpr std::string_view kLocalFilesPlaceholder = "@LOCAL_FILES@";

// The shell open target rule: a mailto, tel, http or https address with a word character right
// after the scheme and at least one further character.
bool shell_target_allowed(std::string_view target);

class PageBridge {
 public:
  // Hears pages of `origin` ("kestrel://app") only. The window, which runs the dialogs, is set
  // once it exists; both it and the dispatcher must outlive the bridge's replies.
  PageBridge(Dispatcher& dispatcher, std::string origin, std::string token)
      : dispatcher_(dispatcher), origin_(std::move(origin)), token_(std::move(token)) {}
  void set_window(desktop::WebWindow* window) { window_ = window; }

  // Main thread.
  void handle(std::string_view page_uri, std::string message, desktop::MessageReply reply);
  // The script that hands a drag-and-drop event of the window to the page's listeners.
  static std::string drop_script(const desktop::DropEvent& event);

 private:
  void run_operation(std::string_view op, const nlohmann::json& args, desktop::MessageReply reply);

  Dispatcher& dispatcher_;
  std::string origin_;
  std::string token_;
  desktop::WebWindow* window_ = nullptr;
};

}  // namespace kestrel::app

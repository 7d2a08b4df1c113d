/*
 * Answers each message the page sends: handle checks the page's address, then the token, then
 * picks a path by the command's name. Names with the plugin prefix pass the permission list and go
 * to run_operation, which replies at once or from a dialog's callback; other names go to the
 * dispatcher, whose result is wrapped in the same envelope. Refusals are replies too, so the page
 * learns why a call failed. Traffic the other way starts in drop_script, which turns a window
 * event into script text.
 */
#include "app/page_bridge.h"

#include "app/identity.h"
#include "app/permissions.h"
#include "app_update/version.h"
#include "base/log.h"
#include "platform/desktop/desktop.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace kestrel::app {

namespace {

using nlohmann::json;

std::string envelope(const json& value) { return reply_envelope(commands::answer_json(value)); }
std::string failure(std::string text) { return reply_envelope(std::unexpected(std::move(text))); }

// Gives nothing for a missing key, a value of another type or a non-object, so callers can hand in
// unchecked input; handle relies on this for messages that did not parse.
std::optional<std::string> string_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts: a missing key, 1 or "true" reads as false.
bool flag_at(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Filters as the page sends them: [{name, extensions: [..]}]; entries of other shapes are passed
// over.
std::vector<desktop::FileFilter> filters_of(const json& options) {
  std::vector<desktop::FileFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return filters;
  for (const json& f : *it) {
    auto name = string_at(f, "name");
    auto ext = f.is_object() ? f.find("extensions") : f.end();
    if (!name || ext == f.end() || !ext->is_array()) continue;
    desktop::FileFilter filter{*name, {}};
    for (const json& e : *ext) {
      if (e.is_string() && !e.get<std::string>().empty()) filter.extensions.push_back(e.get<std::string>());
    }
    // A filter left without a usable extension is dropped whole: ["swf", "", 3] keeps swf, while
    // [""] adds no filter.
    if (!filter.extensions.empty()) filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

std::string foreign_origin(std::string_view page_uri) {
  return "Command calls from " + std::string(page_uri) + " refused";
}

bool shell_target_allowed(std::string_view target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target.begin(), target.end(), rule);
}

void PageBridge::handle(std::string_view page_uri, std::string message, desktop::MessageReply reply) {
  // Only the page the window was made for may call anything; the view never shows another, and a
  // message from elsewhere is refused before its name is looked at.
  if (!desktop::is_origin_uri(origin_, page_uri)) {
    log::warn(log::targets::kRoot, "{}", foreign_origin(page_uri));
    return reply(failure(foreign_origin(page_uri)));
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw; string_at
  // finds no token in it, so it is refused below like a wrong token.
  json request = json::parse(message, nullptr, false);
  // A bridge built with an empty token refuses every message, rather than accepting one whose
  // token is also empty. An absent token compares unequal to any string.
  if (token_.empty() || string_at(request, "token") != token_) {
    log::warn(log::targets::kRoot, "{}", kForeignFrame);
    return reply(failure(std::string(kForeignFrame)));
  }
  auto name = string_at(request, "cmd");
  if (!name) return reply(failure("Request has no \"cmd\" string"));
  // The request is known to be an object here, since a token and a cmd were read from it; indexing
  // another type by key would throw.
  json args = request.contains("args") ? request["args"] : json::object();
  if (name->starts_with(kPluginPrefix)) {
    // The origin test above is what justifies passing true. The list holds full names, so the
    // prefix is cut only afterwards: "plugin:dialog|open" is looked up whole and runs as
    // "dialog|open".
    if (!operation_admitted(*name, kMainWindowLabel, true)) return reply(failure(not_allowed(*name)));
    return run_operation(std::string_view(*name).substr(kPluginPrefix.size()), args, std::move(reply));
  }
  dispatcher_.call(
      std::move(*name), std::move(args),
      [reply = std::move(reply)](const commands::CommandResult& result) { reply(reply_envelope(result)); });
}

void PageBridge::run_operation(std::string_view op, const json& args, desktop::MessageReply reply) {
  // Only the dialogs use window_, so the other operations still answer while it is null.
  if (!window_ && op.starts_with("dialog|")) return reply(failure("The window is gone"));
  const json options =
      args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  if (op == "dialog|open") {
    desktop::OpenDialogOptions o{.multiple = flag_at(options, "multiple"),
                                 .directory = flag_at(options, "directory"),
                                 .default_path = string_at(options, "defaultPath"),
                                 .filters = filters_of(options)};
    // The answer's shape follows the request, not the number of paths: a list for several files,
    // otherwise one string. A folder request gets one string even with "multiple" set.
    const bool multiple = o.multiple && !o.directory;
    return window_->open_dialog(o, [reply, multiple](std::optional<std::vector<std::string>> paths) {
      // No choice is a success with a null value, not a failure; the test also guards front()
      // below.
      if (!paths || paths->empty()) return reply(envelope(nullptr));
      reply(multiple ? envelope(*paths) : envelope(paths->front()));
    });
  }
  if (op == "dialog|save") {
    desktop::SaveDialogOptions o{.default_path = string_at(options, "defaultPath"), .filters = filters_of(options)};
    return window_->save_dialog(
        o, [reply](std::optional<std::string> path) { reply(path ? envelope(*path) : envelope(nullptr)); });
  }
  if (op == "dialog|message" || op == "dialog|ask" || op == "dialog|confirm") {
    const std::string text = string_at(args, "message").value_or("");
    // A plain message answers null whatever ok says; ask and confirm answer with the boolean.
    const bool question = op != "dialog|message";
    return window_->message_box(text, desktop::MessageKind::Info, question,
                                [reply, question](bool ok) { reply(question ? envelope(ok) : envelope(nullptr)); });
  }
  if (op == "shell|open") {
    const std::string target = string_at(args, "path").value_or("");
    // A missing path becomes an empty string, which the rule refuses.
    if (!shell_target_allowed(target)) return reply(failure("Address not allowed to be opened: " + target));
    if (auto opened = desktop::open_uri(target); !opened) return reply(failure(opened.error()));
    return reply(envelope(nullptr));
  }
  if (op == "app|name" || op == "window|title") return reply(envelope(std::string(kProductName)));
  if (op == "app|version") return reply(envelope(std::string(app_update::kCurrentVersion)));
  if (op == "app|identifier") return reply(envelope(std::string(kIdentifier)));
  // Subscriptions live in the page's host script; the host has nothing to do for them.
  reply(envelope(nullptr));
}

std::string PageBridge::drop_script(const desktop::DropEvent& event) {
  using Kind = desktop::DropEvent::Kind;
  const char* name = event.kind == Kind::Enter  ? "window:drag-enter"
                     : event.kind == Kind::Over ? "window:drag-over"
                     : event.kind == Kind::Drop ? "window:drag-drop"
                                                : "window:drag-leave";
  json payload = json::object();
  if (event.kind != Kind::Leave) {
    payload["paths"] = event.paths;
    payload["position"] = {{"x", event.x}, {"y", event.y}};
  }
  // Paths that are not UTF-8 get replacement characters rather than breaking the script.
  const std::string text = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  // The guard makes the script do nothing in a page where the receiving function is not defined.
  return fmt::format("window.__kestrelDeliver && window.__kestrelDeliver({}, {});", json(name).dump(), text);
}

}  // namespace kestrel::app

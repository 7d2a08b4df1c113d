/*
 * Answers the page's preview calls by running a short piece of work on a clone of the state's
 * PreviewService. Requests that wait go through one helper, which turns an exception into that
 * command's failure; an error the service returns as a value keeps its own text.
 */
#include "commands/preview_commands.h"

#include "base/exception_boundary.h"
#include "model/record_json.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::commands {
namespace {

// Runs one waiting preview request with a handle of its own. A request that throws on this side
// answers AppError::System with the command's message around the exception's text.
template <class Work>
CommandResult waiting(AppState& state, std::string_view message, Work work) {
  // Cloned outside the boundary, so only what the work throws gets the command's message. The work
  // may capture the handler's arguments by reference, because it has ended when this function
  // returns.
  PreviewService preview = state.preview.clone();
  return at_boundary([&] { return work(preview); },
                     [message](const CaughtException& thrown) {
                       // The message is a format string with one {}: "Preview seek failed: {}" and
                       // the exception text "x" give "Preview seek failed: x".
                       return fail(AppError::system(fmt::format(fmt::runtime(message), thrown.what)));
                     });
}

CommandResult frame_answer(const Result<PreviewFrame>& frame) {
  if (!frame) return fail(frame.error());
  return answer_text(preview_frame_to_json(*frame));
}

}  // namespace

void register_preview_commands(CommandRegistry& registry) {
  registry.add(
      "load_preview",
      [](AppState& state, std::string path) {
        return waiting(state, "Preview load failed: {}", [&](PreviewService& preview) -> CommandResult {
          const Result<SwfInfo> info = preview.load(path);
          if (!info) return fail(info.error());
          return answer_text(swf_info_to_json(*info));
        });
      },
      Arg<std::string>{"path"});
  registry.add("get_preview_frame", [](AppState& state) {
    return waiting(state, "Preview frame failed: {}", [](PreviewService& p) { return frame_answer(p.get_frame()); });
  });
  registry.add("advance_preview_frame", [](AppState& state) {
    return waiting(state, "Preview advance failed: {}", [](PreviewService& p) { return frame_answer(p.advance()); });
  });
  registry.add(
      "seek_preview",
      [](AppState& state, std::uint32_t frame) {
        return waiting(state, "Preview seek failed: {}", [&](PreviewService& preview) -> CommandResult {
          if (auto sought = preview.seek(frame); !sought) return fail(sought.error());
          return answer_null();
        });
      },
      Arg<std::uint32_t>{"frame"});
  registry.add("get_preview_info", [](AppState& state) {
    return waiting(state, "Preview info failed: {}", [](PreviewService& preview) -> CommandResult {
      // The frame is fetched for its number and size; without one the command fails, so "loaded"
      // is never answered as false. Frame 12 at 550 by 400 gives current_frame 12 and dimensions
      // [550,400].
      const Result<PreviewFrame> frame = preview.get_frame();
      if (!frame) return fail(frame.error());
      // A generic object: its keys are written in ascending order, which is also their order here.
      return answer_json(nlohmann::json{{"current_frame", frame->frame},
                                        {"dimensions", {frame->width, frame->height}},
                                        {"fps", nullptr},
                                        {"loaded", true},
                                        {"total_frames", nullptr}});
    });
  });
  registry.add("unload_preview", [](AppState& state) {
    state.preview.clone().unload();
    return answer_null();
  });
  registry.add("get_preview_audio_path", [](AppState& state) {
    return waiting(state, "Preview audio path failed: {}", [](PreviewService& preview) -> CommandResult {
      const std::optional<std::string> path = preview.audio_path();
      if (!path) return answer_null();
      // Parentheses, not braces: braces can make a one-element array instead of a string. A path
      // that is not valid UTF-8 fails in answer_json.
      return answer_json(nlohmann::json(*path));
    });
  });
}

}  // namespace kestrel::commands

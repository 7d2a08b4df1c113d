#include "commands/settings_commands.h"

#include "base/log.h"
#include "commands/folder_scan.h"
#include "model/json_writer.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <system_error>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kCommands;

// How long open_output_folder waits for the opener to say how it went.
constexpr std::chrono::seconds kOpenerWait{5};

// The opener's end as a cause, with the meaning xdg-open gives its exit statuses.
std::string opener_failure(const platform::ExitStatus& status) {
  std::string text = "xdg-open ended with " + status.display();
  switch (status.code().value_or(0)) {
    case 1: return text + " (error in command line syntax)";
    case 2: return text + " (the folder does not exist)";
    case 3: return text + " (a required tool could not be found)";
    case 4: return text + " (the action failed)";
    default: return text;
  }
}

CommandResult get_settings(AppState& state) { return answer_text(settings_to_json(state.settings->get())); }

// The ticket was taken when the call arrived, so saves sent in a row land in the order sent.
// Answers the record as saved, with what another instance saved merged in: the page holds that
// record from then on, so its next save does not put back a value it never changed.
CommandResult save_settings(AppState& state, SettingsTicket& ticket, AppSettings settings) {
  auto saved = state.settings->save(std::move(settings), std::move(ticket));
  if (!saved) return fail(saved.error());
  return answer_text(settings_to_json(*saved));
}

CommandResult get_swf_import_dir(AppState& state) {
  JsonWriter w;
  // Written as text with what is not valid UTF-8 replaced, so the answer is always a string.
  w.string(default_import_dir(state.settings->get()).native());
  return answer_text(std::move(w).finish());
}

CommandResult open_output_folder(AppState& state) {
  fs::path folder = state.settings->get().output_dir;
  std::error_code ec;
  // An empty output folder names nothing to create; the opener then shows the home folder, the
  // file manager's own starting place, and with no home folder nothing is opened.
  if (folder.empty()) {
    auto home = platform::home_dir();
    if (!home) return answer_null();
    folder = *home;
  }
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  // An absolute path always starts with "/", so the opener can never read it as an option.
  folder = fs::absolute(folder, ec);
  if (ec) return fail(AppError::io(ec));
  auto child = platform::spawn({.program = "xdg-open", .args = {folder.native()}});
  if (!child) return fail(AppError::system("Failed to open folder: " + os_error_text(child.error())));
  // The opener hands the folder to the file manager and ends, with a status that says whether
  // that worked. On a desktop it does not know it runs the file manager itself and waits for it:
  // one still running after the wait has opened the folder and is left to the reaper.
  auto ended = child->wait_for(kOpenerWait);
  if (!ended) return fail(AppError::system("Failed to open folder: " + os_error_text(ended.error())));
  if (!*ended) {
    state.launched.adopt(std::move(*child));
    return answer_null();
  }
  if (!(*ended)->success()) return fail(AppError::system("Failed to open folder: " + opener_failure(**ended)));
  return answer_null();
}

}  // namespace

fs::path default_import_dir(const AppSettings& settings) {
  if (settings.last_import_dir && is_existing_folder(*settings.last_import_dir)) return *settings.last_import_dir;
  if (auto known = platform::user_dir_or_home({platform::UserDir::Videos, platform::UserDir::Documents})) return *known;
  return settings.output_dir;
}

void remember_import_dir(AppState& state, const fs::path& path) {
  fs::path candidate = is_existing_folder(path) ? path : path.parent_path();
  if (!is_existing_folder(candidate)) return;
  auto saved = state.settings->update([&](AppSettings& s) { s.last_import_dir = candidate; });
  if (!saved) log::warn(kTarget, "[Settings] Failed to save last_import_dir: {}", saved.error());
}

void register_settings_commands(CommandRegistry& registry) {
  registry.add("get_settings", get_settings);
  registry.add_in_order<SettingsTicket>(
      "save_settings", [](AppState& state) { return state.settings->reserve(); }, save_settings,
      Arg<AppSettings>{"settings"});
  registry.add("get_swf_import_dir", get_swf_import_dir);
  registry.add("open_output_folder", open_output_folder);
}

}  // namespace kestrel::commands

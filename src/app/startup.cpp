#include "app/startup.h"

#include "app/dispatcher.h"
#include "app/logging.h"
#include "app/main_window.h"
#include "base/log.h"
#include "commands/app_state.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "platform/desktop/desktop.h"
#include "platform/leftover_files.h"
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace kestrel::app {

void report_fatal(std::string_view message, std::string_view detail) {
  std::string line(message);
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// A stop once the log is open: the program has no console, so the line goes to the log too.
void report_fatal_in_log(std::string_view message, std::string_view detail) {
  log::error(log::targets::kRoot, "{}{}{}", message, detail.empty() ? "" : ": ", detail);
  report_fatal(message, detail);
}

}  // namespace

std::unique_ptr<commands::AppState> build_app_state() {
  // 3, 4. The settings, shared by the commands and (later) the job manager.
  auto state = std::make_unique<commands::AppState>(AppSettings::load());

  // 5-7. The job manager, the preview thread and the batch list are built with the state. The
  //    preview thread is stopped and joined when the state goes (its sound file removed).
  if (!state->preview_thread.running()) {
    report_fatal("failed to spawn preview thread", "");
    std::exit(kFatalExitStatus);
  }

  // 8. A folder that cannot be created is no reason to stop; it is created again where needed.
  std::error_code ignored;
  std::filesystem::create_directories(state->settings->get().output_dir, ignored);

  // Temporary files a killed earlier run left behind go, unless another instance is using them;
  // from now on this one holds the instance lock, and every run notes the folder it writes into.
  state->instance = platform::claim_instance_and_remove_leftovers(state->settings->get().output_dir);
  if (auto record = platform::run_folder_record_file())
    state->job_manager->set_run_folders(std::make_shared<platform::RunFolders>(*record));
  return state;
}

void end_after_close(commands::AppState& state, Dispatcher& dispatcher, int exit_status) {
  state.closing.close();
  // Start waits give up and no more ids start; commands still running answer no one now.
  state.job_manager->begin_shutdown();
  std::promise<void> ended;
  auto all_ended = ended.get_future();
  std::thread teardown([&state, &dispatcher, ended = std::move(ended)]() mutable {
    // The preview first: it ends its sound build, and so answers a command that waits for that
    // sound, before the commands are waited for. It takes the preview's sound file with it.
    state.preview_thread.shutdown();
    dispatcher.wait_idle();
    state.job_manager->shutdown();
    ended.set_value();
  });
  if (all_ended.wait_for(kExitGrace) == std::future_status::ready) {
    teardown.join();
    return;
  }
  // Something still works (a long render, a command waiting on it): the user has closed the
  // program, so it ends now rather than when that work is done. The log writes are unbuffered.
  log::warn(log::targets::kRoot, "Work still running {} ms after the window closed; ending without it",
            kExitGrace.count());
  std::_Exit(exit_status);
}

int run() {
  // 1. The log comes first: nothing else is read or created before it exists.
  if (auto ec = setup_logging()) {
    report_fatal("Failed to create log file", os_error_text(ec));
    return kFatalExitStatus;
  }
  // 2.
  log::info(log::targets::kRoot, "Tarnwick SWF Converter starting...");

  // 3-8.
  auto state = build_app_state();

  // 9-12. The window system, then the window "main" with the dispatcher over `*state`; the main
  //    loop runs until the window has closed.
  platform::ignore_sigpipe();
  if (auto ready = desktop::init(); !ready) {
    report_fatal_in_log("error while running Tarnwick SWF Converter", ready.error());
    return kFatalExitStatus;
  }
  {
    Dispatcher dispatcher(*state);
    if (auto ran = run_main_window(*state, dispatcher, main_window_options()); !ran) {
      report_fatal_in_log("error while running Tarnwick SWF Converter", ran.error());
      return kFatalExitStatus;
    }
    end_after_close(*state, dispatcher, 0);
  }
  return 0;
}

}  // namespace kestrel::app

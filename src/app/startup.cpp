#include "app/startup.h"

#include "app/dispatcher.h"
#include "app/logging.h"
#include "app/main_window.h"
#include "base/log.h"
#include "commands/app_state.h"
#include "engine/media/leftover_files.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "platform/desktop/desktop.h"
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
  return state;
}

int run() {
  // 1. The log comes first: nothing else is read or created before it exists.
  if (auto ec = setup_logging()) {
    report_fatal("Failed to create log file", os_error_text(ec));
    return kFatalExitStatus;
  }
  // 2.
  log::info("kestrel_lib", "Tarnwick SWF Converter starting...");

  // 3-8.
  auto state = build_app_state();
  // Temporary files a killed earlier run left behind go, unless another instance is using them.
  const InstanceLock instance = claim_instance_and_remove_leftovers(state->settings->get().output_dir);

  // 9-12. The window system, then the window "main" with the dispatcher over `*state`; the main
  //    loop runs until the window has closed.
  platform::ignore_sigpipe();
  if (auto ready = desktop::init(); !ready) {
    report_fatal("error while running Tarnwick SWF Converter", ready.error());
    return kFatalExitStatus;
  }
  {
    Dispatcher dispatcher(*state);
    if (auto ran = run_main_window(*state, dispatcher, main_window_options()); !ran) {
      report_fatal("error while running Tarnwick SWF Converter", ran.error());
      return kFatalExitStatus;
    }
    // The close routine has cancelled the jobs and killed the encoders; commands still running
    // answer no one now, and start waits give up before the dispatcher waits for them.
    state->job_manager->begin_shutdown();
    dispatcher.wait_idle();
  }
  // No run worker outlives the program, and no FFmpeg child either; the preview thread ends and
  // takes its sound file with it.
  state->job_manager->shutdown();
  state->preview_thread.shutdown();
  return 0;
}

}  // namespace kestrel::app

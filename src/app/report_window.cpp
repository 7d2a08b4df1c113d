/*
 * Runs the program's window with one extra command that prints text sent by the page. The order
 * matters: the log and state come first, then the window system, and the command is registered
 * before the registry moves into the dispatcher.
 */
#include "app/report_window.h"

#include "app/dispatcher.h"
#include "app/logging.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/desktop/desktop.h"

#include <cstdio>
#include <mutex>

namespace kestrel::app {

int run_report_window(const std::string& program, const std::string& report_command,
                      const std::function<void(desktop::WindowOptions&)>& customize) {
  if (setup_logging()) return 1;
  auto state = build_app_state();
  if (auto ready = desktop::init(); !ready) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), ready.error().c_str());
    return 1;
  }
  auto registry = program_commands();
  static std::mutex out_mutex;
  registry.add(
      report_command,
      [](commands::AppState&, std::string text) {
        // The flush puts each line out at once; end_after_close may end the process through _Exit,
        // where buffered output could be lost.
        std::lock_guard lock(out_mutex);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        return commands::answer_null();
      },
      commands::Arg<std::string>{"text"});

  auto options = main_window_options();
  customize(options);
  int status = 0;
  {
    Dispatcher dispatcher(std::move(registry), *state);
    // A failed run still goes through end_after_close, carrying status 1.
    if (auto ran = run_main_window(*state, dispatcher, std::move(options)); !ran) status = 1;
    end_after_close(*state, dispatcher, status);
  }
  return status;
}

}  // namespace kestrel::app

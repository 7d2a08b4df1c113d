// probe_window PAGE: the program's window (its host script, permission checks, navigation
// rules and close routine) showing the page PAGE at kestrel://app/probe.html instead of the
// front end. The page may call one extra command, probe_report {text}, which writes the text as
// one line to standard output. Ends when the window closes, as the program does.
#include "app/dispatcher.h"
#include "app/logging.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/desktop/desktop.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

int main(int argc, char** argv) {
  using namespace kestrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: probe_window PAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  static const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (app::setup_logging()) return 1;
  auto state = app::build_app_state();
  if (auto ready = desktop::init(); !ready) {
    std::fprintf(stderr, "probe_window: %s\n", ready.error().c_str());
    return 1;
  }

  auto registry = app::program_commands();
  static std::mutex out_mutex;
  registry.add(
      "probe_report",
      [](commands::AppState&, std::string text) {
        std::lock_guard lock(out_mutex);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        return commands::answer_null();
      },
      commands::Arg<std::string>{"text"});

  auto options = app::main_window_options();
  auto front_end = options.app_handler;
  options.app_handler = [front_end](const desktop::SchemeRequest& request) {
    if (request.path != "/probe.html") return front_end(request);
    desktop::SchemeResponse r;
    r.status = 200;
    r.content_type = "text/html";
    r.shared = std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
    return r;
  };
  options.start_path = "/probe.html";
  int status = 0;
  {
    app::Dispatcher dispatcher(std::move(registry), *state);
    if (auto ran = app::run_main_window(*state, dispatcher, std::move(options)); !ran) status = 1;
    app::end_after_close(*state, dispatcher, status);
  }
  return status;
}

// probe_window PAGE: the program's window (its host script, permission checks, navigation
// rules and close routine) showing the page PAGE at kestrel://app/probe.html instead of the
// front end. The page may call one extra command, probe_report {text}, which writes the text as
// one line to standard output. Ends when the window closes, as the program does.
#include "app/report_window.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
  using namespace kestrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: probe_window PAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  static const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return app::run_report_window("probe_window", "probe_report", [](desktop::WindowOptions& options) {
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
  });
}

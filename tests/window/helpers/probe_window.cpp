// probe_window PAGE: the program's window (its host script, permission checks, navigation
// rules and close routine) showing the page PAGE at kestrel://app/probe.html instead of the
// front end. The page may call one extra command, probe_report {text}, which writes the text as
// one line to standard output. Ends when the window closes, as the program does.
//
// kestrel://app/deferred/MODE is answered late, from a thread of its own after 50 ms: MODE
// "resolved" with 200 "late resolved", "rejected" with 503 "rejected late", "twice" resolved
// and then rejected (the second answer is dropped); "dropped" lets its responder go unanswered.
#include "app/report_window.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrel;

namespace {

// The answering threads, joined when the program ends.
std::mutex answerers_mutex;  // guards answerers
std::vector<std::jthread> answerers;

desktop::SchemeResponse answer_late(std::string mode) {
  desktop::SchemeResponse r;
  r.deferred = [mode = std::move(mode)](desktop::SchemeResponder answer) {
    if (mode == "dropped") return;
    std::lock_guard lock(answerers_mutex);
    answerers.emplace_back([mode, answer = std::move(answer)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (mode == "rejected") return std::move(answer).reject(503, "rejected late");
      desktop::SchemeResponse late;
      late.status = 200;
      late.owned = "late " + mode;
      std::move(answer).resolve(std::move(late));
      // A second answer on purpose: the responder has been answered and drops it.
      if (mode == "twice") std::move(answer).reject(500, "a second answer");
    });
  };
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: probe_window PAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  static const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return app::run_report_window("probe_window", "probe_report", [](desktop::WindowOptions& options) {
    auto front_end = options.app_handler;
    options.app_handler = [front_end](const desktop::SchemeRequest& request) {
      if (request.path.starts_with("/deferred/")) return answer_late(request.path.substr(10));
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

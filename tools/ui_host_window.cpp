// ui_host_window SCRIPT: the program's own window with its real front end, with the script in
// the file SCRIPT run in the page after the host script (before the page's own scripts), so a
// developer tool can drive the page in the web view the program ships with. The page may call
// one extra command, host_report {text}, which writes the text as one line to standard output.
// Ends when the window closes (the script may close it with window.close()).
#include "app/report_window.h"
#include "base/file_bytes.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_host_window SCRIPT\n");
    return 2;
  }
  // A page script is small; a FIFO or a device named here is refused rather than waited on.
  auto bytes = kestrel::read_regular_file(argv[1], 64ull << 20);
  if (!bytes) {
    std::fprintf(stderr, "ui_host_window: cannot read %s: %s\n", argv[1], bytes.error().text().c_str());
    return 2;
  }
  const std::string script(bytes->begin(), bytes->end());
  return kestrel::app::run_report_window("ui_host_window", "host_report",
                                         [&](kestrel::desktop::WindowOptions& o) { o.host_script += "\n;" + script; });
}

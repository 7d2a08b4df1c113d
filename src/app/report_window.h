#pragma once
// The program's window for tools and tests that drive its page: the state, the window and every
// command of the program, plus one command, `report_command` {text}, that writes its text as one
// line to standard output. `customize` changes the window's options first (another start page,
// a further script). Returns the process's exit status once the window has closed.

#include "platform/desktop/web_window.h"

#include <functional>
#include <string>

namespace kestrel::app {

int run_report_window(const std::string& program, const std::string& report_command,
                      const std::function<void(desktop::WindowOptions&)>& customize);

}  // namespace kestrel::app

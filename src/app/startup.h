#pragma once
// The program's start-up sequence: log, settings, application state, then the window.

#include "commands/app_state.h"

#include <memory>
#include <string_view>

namespace kestrel::app {

// Exit status of a start-up that cannot go on.
inline constexpr int kFatalExitStatus = 101;

// Writes "<message>: <detail>" (or the message alone) as one line to standard error. Nothing goes
// to the log: the caller ends the process with kFatalExitStatus.
void report_fatal(std::string_view message, std::string_view detail);

// Loads the settings and builds the application state the commands share, as start-up does
// after the log is ready (the developer hosts build theirs the same way).
std::unique_ptr<commands::AppState> build_app_state();

// Runs the program; the result is the process's exit status.
int run();

}  // namespace kestrel::app

#pragma once
// The program's start-up sequence: log, settings, application state, then the window.

#include "app/dispatcher.h"
#include "commands/app_state.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace kestrel::app {

// Exit status of a start-up that cannot go on.
inline constexpr int kFatalExitStatus = 101;

// Writes "<message>: <detail>" (or the message alone) as one line to standard error; the caller
// ends the process with kFatalExitStatus. Start-up also writes a stop after the log is open (the
// window system cannot be reached) to the log.
void report_fatal(std::string_view message, std::string_view detail);

// Loads the settings and builds the application state the commands share, as start-up does
// after the log is ready, with the instance lock claimed and the leftovers of killed runs removed
// (the developer hosts build theirs the same way, so the program's clean-up spares their runs).
std::unique_ptr<commands::AppState> build_app_state();

// How long the end of the program waits, once the window has gone, for the commands, runs and
// the preview still at work before the process ends without them. Transfers stop within a
// second of the close and remove their partial files.
inline constexpr std::chrono::milliseconds kExitGrace{1500};

// The end of the program once its window has gone: cancels every transfer in flight (no
// installer starts from now on), cancels the jobs and kills the encoders, then waits for the
// commands, the run workers and the preview thread for at most kExitGrace. When they have not
// all ended by then, the process ends at once with `exit_status`; otherwise this returns.
void end_after_close(commands::AppState& state, Dispatcher& dispatcher, int exit_status);

// Runs the program; the result is the process's exit status.
int run();

}  // namespace kestrel::app

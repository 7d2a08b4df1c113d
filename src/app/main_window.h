#pragma once
// The window "main": one web window showing the embedded front end. It is made hidden, given
// its 16 × 16 icon and shown and focused 300 ms after set-up. A close request from the window
// manager and the page's own window.close() (its Exit entry) both run the close routine.

#include "app/dispatcher.h"
#include "commands/app_state.h"
#include "platform/desktop/web_window.h"

#include <expected>
#include <string>

namespace kestrel::app {

// The page's origin is "kestrel://app"; local files are served as kestrel-asset://localhost/<path>.
inline constexpr std::string_view kAppScheme = "kestrel";
inline constexpr std::string_view kAssetScheme = "kestrel-asset";
inline constexpr unsigned kRevealDelayMs = 300;

// The window's fixed options (title, 1280 × 820, at least 1100 × 700) and its schemes.
desktop::WindowOptions main_window_options();

// The close routine: logs "Window closing, cancelling all running jobs...", cancels every
// transfer in flight, cancels every running or paused job when the job manager's locks are free
// at this moment, kills every registered FFmpeg encoder in any case, and closes the window.
void close_main_window(commands::AppState& state, desktop::WebWindow& window);

// Makes the window from `options` (main_window_options() for the program) and runs the main
// loop until it has closed. Fails when the window cannot be made; desktop::init() must have
// succeeded.
std::expected<void, std::string> run_main_window(commands::AppState& state, Dispatcher& dispatcher,
                                                 desktop::WindowOptions options);

}  // namespace kestrel::app

#pragma once
// The desktop session of the program: the window system connection, the main loop that runs on
// the main thread for the life of the window, and the system's handler for addresses.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrel::desktop {

// Connects to the window system; fails (with the reason) when there is no display. Call once,
// on the main thread, before any window is made.
std::expected<void, std::string> init();

// Runs the main loop on the calling (main) thread until quit_loop().
void run_loop();
void quit_loop();

// A task for the main loop; it may own what it hands over (it is destroyed on the main loop's
// thread once it has run).
using Task = std::move_only_function<void()>;

// Runs `task` on the main loop's thread, from any thread (at once when called there). Tasks
// posted after the loop ended never run.
void post(Task task);

// Runs `task` once on the main loop after `milliseconds`.
void after(unsigned milliseconds, Task task);

// Hands a mail, telephone or web address to the system's default handler.
std::expected<void, std::string> open_uri(std::string_view uri);

}  // namespace kestrel::desktop

#pragma once
// One logging facade for the whole program. Every record has a level and a target, the module
// path of its origin (for example "kestrel_lib::engine::display_list"). Records go to the
// installed sinks (the console by default, the log file later, a capture in tests). The targets
// the modules log under come with the facade, from log_targets.h.

#include "base/log_targets.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrel::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Records above this level are dropped before they are formatted.
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Sends records to a file, appending, as "[%Y-%m-%d %H:%M:%S LEVEL target] message" lines.
// Returns false (and changes nothing) when the file cannot be opened.
bool add_file_sink(const std::string& path);
// Opens `path` for appending (creating it) and makes it the only output: each record becomes one
// "[%Y-%m-%d %H:%M:%S LEVEL target] message" line and its "\n", written to the file by one call
// under the sink's lock, so lines reach the file at once and never interleave. On failure nothing
// changes and the error is returned.
std::error_code install_log_file(const std::filesystem::path& path);
// Removes every sink, the console one included.
void clear_sinks();
// Sends records to standard error (the default until clear_sinks).
void add_console_sink();

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it lives (at every level down to Trace), for tests.
// Captures may nest; each sees the records written during its own lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains `needle` (and whose level is `level`, when given).
  std::vector<Record> find(std::string_view needle) const;
  std::vector<Record> find(Level level, std::string_view needle) const;
  std::size_t count(Level level, std::string_view needle) const { return find(level, needle).size(); }
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Level previous_level_;
};

}  // namespace kestrel::log

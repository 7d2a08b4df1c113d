/*
 * Prepares the log folder, clears large files from it, then opens the log and sets its level.
 */
#include "app/logging.h"

#include "base/log.h"
#include "model/app_error.h"
#include "platform/folders.h"

#include <cstdio>

namespace kestrel::app {

namespace fs = std::filesystem;

fs::path log_dir() {
  if (auto local = platform::local_app_data_dir()) return *local / "kestrel" / "logs";
  return "logs";
}

void remove_oversized_logs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    // A file of exactly 10485760 bytes is kept.
    if (entry_ec || size <= kMaxOldLogBytes) continue;
    // remove also returns false when the file is already gone; without an error code that is not
    // reported.
    if (!fs::remove(it->path(), entry_ec) && entry_ec) {
      std::fprintf(stderr, "Failed to delete oversized log %s: %s\n", it->path().c_str(),
                   os_error_text(entry_ec).c_str());
    }
  }
}

std::error_code setup_logging() {
  const fs::path dir = log_dir();
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  // Runs before the log is opened, because kestrel.log itself may be deleted here; removed while
  // open, it would take records under no name.
  remove_oversized_logs(dir);
  if (auto ec = log::install_log_file(dir / "kestrel.log")) return ec;
  log::set_max_level(log::Level::Info);
  return {};
}

}  // namespace kestrel::app

#pragma once
// The program's log: kestrel.log in kestrel/logs of the local application-data folder, cleared of
// oversized files at start-up, appended to for the whole run, error, warn and info records only.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kestrel::app {

// Files in the log folder larger than this are deleted at start-up.
inline constexpr std::uintmax_t kMaxOldLogBytes = 10 * 1024 * 1024;

// kestrel/logs in the local application-data folder; the relative "logs" when that is unknown.
std::filesystem::path log_dir();

// Deletes every regular file directly in `dir` larger than kMaxOldLogBytes; folders are left
// alone and not entered. A file that cannot be deleted is reported on standard error.
void remove_oversized_logs(const std::filesystem::path& dir);

// Prepares the folder, removes oversized files and installs the log file at level info. The
// error is that of opening the log file; start-up cannot go on without it.
std::error_code setup_logging();

}  // namespace kestrel::app

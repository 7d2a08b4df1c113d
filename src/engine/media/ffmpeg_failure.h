#pragma once
// The texts a failed FFmpeg run is reported with: the tail of its standard error, its exit
// status, and the disk's words when a full or read-only disk stopped it.

#include "platform/process.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// The part of FFmpeg's standard error that goes into error messages: the last 12 lines that
// are not blank, joined by line feeds, cut to 2000 characters.
std::string stderr_tail(std::string_view text);
// "exit code: 1"; a code with its top bit set in hexadecimal ("exit code: 0xc0000005"); the
// process layer's text for a child ended by a signal.
std::string exit_status_text(const platform::ExitStatus& status);
// Why a failed FFmpeg run failed: the tail of its standard error, led by the exit status when a
// signal ended it or it wrote nothing ("signal: 9 (SIGKILL)").
std::string ffmpeg_failure_cause(const platform::ExitStatus& status, std::string_view stderr_text);
// The system's words for a disk that is full, read-only or refuses access ("No space left on
// device", "Disk quota exceeded", "Read-only file system", "Permission denied") when a line of
// FFmpeg's standard error ends with them; nothing otherwise.
std::optional<std::string> ffmpeg_disk_cause(std::string_view stderr_text);
// "FFmpeg exited with error (exit code: 1): <the tail of its standard error>", led by the disk's
// cause when there is one ("Read-only file system: FFmpeg exited with error …").
std::string ffmpeg_exit_error_text(const platform::ExitStatus& status, std::string_view stderr_text);

}  // namespace kestrel

/*
 * Turns what a failed FFmpeg run leaves behind, its exit status and standard error, into message
 * text. One function shortens the error text, one words the status and one looks for a disk cause;
 * the two that build whole messages combine these pieces differently. Each works from its
 * arguments alone, so they can be called in any order.
 */
#include "engine/media/ffmpeg_failure.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrel {

namespace {

constexpr std::size_t kTailLines = 12;
constexpr std::size_t kTailChars = 2000;

}  // namespace

std::string stderr_tail(std::string_view text) {
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Only a line that a line feed ended loses its carriage return; an unfinished last line keeps
    // it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_ascii_space(line).empty()) kept.push_back(line);
  }
  // With 15 kept lines this is 3, so the first three are dropped.
  std::size_t first = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
  std::string tail;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) tail += '\n';
    tail += kept[i];
  }
  // The cut falls at the end, so when long lines pass the limit the latest words go, not the
  // earliest.
  tail.resize(utf8_prefix_bytes(tail, kTailChars));
  return tail;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  auto code = status.code();
  if (!code) return status.display();
  // Taken as unsigned so that a negative code shows its bits: -1073741819 gives 0xc0000005.
  auto bits = static_cast<std::uint32_t>(*code);
  if (bits & 0x8000'0000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", *code);
}

std::string ffmpeg_failure_cause(const platform::ExitStatus& status, std::string_view stderr_text) {
  std::string tail = stderr_tail(stderr_text);
  if (!status.signal() && !tail.empty()) return tail;
  std::string text = exit_status_text(status);
  if (!tail.empty()) (text += ": ") += tail;
  return text;
}

// Reads the whole text from the top, not the tail, so a cause with many lines after it is still
// found; the first matching line wins.
std::optional<std::string> ffmpeg_disk_cause(std::string_view stderr_text) {
  // The system's words for a disk that is full, read-only or refuses access, as FFmpeg ends a
  // line with them ("out.mp4: Read-only file system").
  static const std::string kCauses[] = {std::strerror(ENOSPC), std::strerror(EDQUOT), std::strerror(EROFS),
                                        std::strerror(EACCES)};
  while (!stderr_text.empty()) {
    auto nl = stderr_text.find('\n');
    std::string_view line = stderr_text.substr(0, nl);
    stderr_text = nl == std::string_view::npos ? std::string_view{} : stderr_text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const std::string& cause : kCauses) {
      const bool ends_with_cause = line.size() > cause.size() && line.ends_with(cause);
      // The words must follow a colon and a space: "out.mp4: Permission denied" counts, the bare
      // words alone do not.
      if (ends_with_cause && line.substr(0, line.size() - cause.size()).ends_with(": ")) return cause;
    }
  }
  return std::nullopt;
}

std::string ffmpeg_exit_error_text(const platform::ExitStatus& status, std::string_view stderr_text) {
  std::string text = fmt::format("FFmpeg exited with error ({})", exit_status_text(status));
  if (auto tail = stderr_tail(stderr_text); !tail.empty()) (text += ": ") += tail;
  // The tail can run to twelve lines, the disk's words in any of them: they are named first.
  if (auto cause = ffmpeg_disk_cause(stderr_text)) return *cause + ": " + text;
  return text;
}

}  // namespace kestrel

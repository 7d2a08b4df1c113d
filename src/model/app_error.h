#pragma once
// AppError: the program's one error type. Twelve kinds; all but two carry a message text written
// by the component that failed. Shown through display(): a fixed prefix and the message.

#include "base/os_error.h"
#include "base/try.h"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kestrel {

class AppError {
 public:
  enum class Kind {
    Io,
    SwfParse,
    SwfRuntime,
    Render,
    Audio,
    Encoder,
    FfmpegNotFound,
    Pipeline,
    Job,
    Config,
    System,
    Other
  };

  static AppError io(std::error_code code) { return AppError(Kind::Io, {}, code); }
  // The current errno as an Io error.
  static AppError io_errno();
  static AppError swf_parse(std::string m) { return AppError(Kind::SwfParse, std::move(m)); }
  static AppError swf_runtime(std::string m) { return AppError(Kind::SwfRuntime, std::move(m)); }
  static AppError render(std::string m) { return AppError(Kind::Render, std::move(m)); }
  static AppError audio(std::string m) { return AppError(Kind::Audio, std::move(m)); }
  static AppError encoder(std::string m) { return AppError(Kind::Encoder, std::move(m)); }
  static AppError ffmpeg_not_found() { return AppError(Kind::FfmpegNotFound, {}); }
  static AppError pipeline(std::string m) { return AppError(Kind::Pipeline, std::move(m)); }
  static AppError job(std::string m) { return AppError(Kind::Job, std::move(m)); }
  static AppError config(std::string m) { return AppError(Kind::Config, std::move(m)); }
  static AppError system(std::string m) { return AppError(Kind::System, std::move(m)); }
  static AppError other(std::string m) { return AppError(Kind::Other, std::move(m)); }

  Kind kind() const { return kind_; }
  // The message text as raised (empty for Io and FfmpegNotFound).
  const std::string& message() const { return message_; }
  // The platform error of an Io value.
  std::error_code io_code() const { return code_; }

  // The display text: prefix and message, nothing added.
  std::string display() const;
  // The JSON form: the display text as one JSON string.
  std::string to_json() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind k, std::string m, std::error_code c = {}) : kind_(k), message_(std::move(m)), code_(c) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

// The message of a cancelled run, also the error text of a job cancelled by the user.
inline constexpr std::string_view kCancelledByUser = "Cancelled by user";
// The error of work its owner's cancel stopped: Job "Cancelled by user".
inline AppError work_cancelled() { return AppError::job(std::string(kCancelledByUser)); }

}  // namespace kestrel

// Log calls format an AppError with "{}" as its display text.
template <>
struct fmt::formatter<kestrel::AppError> : fmt::formatter<std::string_view> {
  auto format(const kestrel::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

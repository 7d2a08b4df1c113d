/*
 * Turns an AppError into text: display() chooses a prefix by kind, and to_json() wraps that same
 * text as one JSON string.
 */
#include "model/app_error.h"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace kestrel {

// Call this straight after the failing call, since any later library call may overwrite errno.
AppError AppError::io_errno() { return io(std::error_code(errno, std::system_category())); }

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + os_error_text(code_);
    case Kind::SwfParse: return "SWF parse error: " + message_;
    case Kind::SwfRuntime: return "SWF runtime error: " + message_;
    case Kind::Render: return "Render error: " + message_;
    case Kind::Audio: return "Audio error: " + message_;
    case Kind::Encoder: return "Encoder error: " + message_;
    case Kind::FfmpegNotFound: return "FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory.";
    case Kind::Pipeline: return "Pipeline error: " + message_;
    case Kind::Job: return "Job error: " + message_;
    case Kind::Config: return "Config error: " + message_;
    case Kind::System: return "System error: " + message_;
    case Kind::Other: return message_;
  }
  return message_;
}

std::string AppError::to_json() const {
  // The replace handler writes U+FFFD for invalid UTF-8 bytes in a message; the default strict
  // handler would throw.
  return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrel

/*
 * Checks the text an AppError shows and the JSON form of that text. Errors are built through
 * factory functions and then compared with literal strings, so a changed prefix, wording or escape
 * fails here.
 */
#include "model/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrel {
namespace {

// ENOENT is 2 in the system category, so the first row holds both the system's wording and the
// number in "(os error 2)". An error from other() carries its message with no prefix.
TEST(AppError, DisplayTexts) {
  struct Row {
    AppError error;
    std::string display;
  } rows[] = {
      {AppError::io(std::error_code(ENOENT, std::system_category())),
       "IO error: No such file or directory (os error 2)"},
      {AppError::swf_parse("Invalid SWF signature"), "SWF parse error: Invalid SWF signature"},
      {AppError::swf_runtime("x"), "SWF runtime error: x"},
      {AppError::render("x"), "Render error: x"},
      {AppError::audio("x"), "Audio error: x"},
      {AppError::encoder("x"), "Encoder error: x"},
      {AppError::ffmpeg_not_found(), "FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory."},
      {AppError::pipeline("x"), "Pipeline error: x"},
      {AppError::job("Cancelled by user"), "Job error: Cancelled by user"},
      {AppError::config("x"), "Config error: x"},
      {AppError::system("Preview load failed: y"), "System error: Preview load failed: y"},
      {AppError::other("x"), "x"},
      {AppError::other(""), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(fmt::format("{}", row.error), row.display);
  }
}

TEST(AppError, JsonFormIsEscapedDisplayString) {
  EXPECT_EQ(AppError::ffmpeg_not_found().to_json(),
            "\"FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory.\"");
  // Quotes and the backslash each gain a backslash, and the line break becomes the two characters
  // \n.
  EXPECT_EQ(AppError::encoder("say \"hi\"\nback\\slash").to_json(), R"("Encoder error: say \"hi\"\nback\\slash")");
}

}  // namespace
}  // namespace kestrel

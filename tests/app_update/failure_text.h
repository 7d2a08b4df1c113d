#pragma once
// Comparing a failure text with the expected one: the whole text, or only its start where the
// HTTP client's or the system's own wording follows (which must then be there).

#include <gtest/gtest.h>

#include <string>

namespace kestrel::app_update {

inline void expect_failure_text(const std::string& got, const std::string& expected, bool whole) {
  if (whole) {
    EXPECT_EQ(got, expected);
    return;
  }
  EXPECT_TRUE(got.starts_with(expected)) << got;
  EXPECT_GT(got.size(), expected.size()) << "the description after \"" << expected << "\" is missing";
}

}  // namespace kestrel::app_update

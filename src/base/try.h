#pragma once

#include <expected>

// TRY(expr): evaluates a std::expected; returns its error from the enclosing function on failure.
#define KESTREL_TRY(expr)                                                          \
  do {                                                                             \
    auto&& kestrel_try_result_ = (expr);                                           \
    if (!kestrel_try_result_) return std::unexpected(kestrel_try_result_.error()); \
  } while (0)

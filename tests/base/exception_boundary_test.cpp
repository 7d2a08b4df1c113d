#include "base/exception_boundary.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrel {
namespace {

using Kind = CaughtException::Kind;

// Each kind of exception an edge meets, with what it is described as and the text it reports.
TEST(ExceptionBoundary, DescribesWhatWasThrown) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    Kind kind;
    std::string what, text;
  };
  const std::string oom(kOutOfMemoryText);
  const Row rows[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, Kind::OutOfMemory, std::bad_alloc().what(), oom},
      // A type derived from bad_alloc is a failed allocation too.
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, Kind::OutOfMemory,
       std::bad_array_new_length().what(), oom},
      {"runtime_error", [] { throw std::runtime_error("engine exploded"); }, Kind::Standard, "engine exploded",
       "engine exploded"},
      {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::io_error), "write"); },
       Kind::Standard, std::system_error(std::make_error_code(std::errc::io_error), "write").what(),
       std::system_error(std::make_error_code(std::errc::io_error), "write").what()},
      {"int", [] { throw 7; }, Kind::Unknown, "unknown exception", "unknown exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::exception_ptr thrown;
    try {
      row.raise();
    } catch (...) {
      thrown = std::current_exception();
    }
    const CaughtException caught = describe_exception(thrown);
    EXPECT_EQ(caught.kind, row.kind);
    EXPECT_EQ(caught.out_of_memory(), row.kind == Kind::OutOfMemory);
    EXPECT_EQ(caught.what, row.what);
    EXPECT_EQ(caught.text(), row.text);
  }
}

// Work that returns is passed through untouched and the handler never runs; work that throws
// answers the handler's value, for a result type and for work that returns nothing.
TEST(ExceptionBoundary, AnswersTheWorkOrTheHandler) {
  using Answer = std::expected<int, std::string>;
  int handled = 0;
  const auto on_thrown = [&](const CaughtException& caught) {
    ++handled;
    return Answer(std::unexpected(caught.text()));
  };
  EXPECT_EQ(at_boundary([] { return Answer(5); }, on_thrown), Answer(5));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(at_boundary([]() -> Answer { throw std::runtime_error("lost"); }, on_thrown),
            Answer(std::unexpected("lost")));
  EXPECT_EQ(handled, 1);

  std::string logged;
  at_boundary([] { throw std::bad_alloc(); }, [&](const CaughtException& caught) { logged = caught.text(); });
  EXPECT_EQ(logged, kOutOfMemoryText);
  at_boundary([] {}, [&](const CaughtException&) { logged = "ran"; });
  EXPECT_EQ(logged, kOutOfMemoryText);
}

}  // namespace
}  // namespace kestrel

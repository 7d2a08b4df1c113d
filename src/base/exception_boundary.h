#pragma once
// The one place an exception becomes a value: the edge of a thread (or of a command's handler),
// where nothing further up would catch it. Work inside reports its failures as values; what still
// throws there (a failed allocation, a fault in a library) is described once here, and each edge
// says what it answers: an AppError of its own kind and text, a log line, a plain reply.

#include "base/out_of_memory.h"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrel {

// What an exception that reached an edge was.
struct CaughtException {
  enum class Kind { OutOfMemory, Standard, Unknown };
  Kind kind = Kind::Unknown;
  // what() of a standard exception (std::bad_alloc's as well); "unknown exception" for any other.
  std::string what;

  bool out_of_memory() const { return kind == Kind::OutOfMemory; }
  // The text a failure reports: the one out-of-memory text for a failed allocation, else what.
  std::string text() const { return out_of_memory() ? std::string(kOutOfMemoryText) : what; }
};

// Describes `thrown`; std::bad_alloc and the types derived from it are OutOfMemory.
CaughtException describe_exception(std::exception_ptr thrown);

// Runs `work` at an edge and returns its result; when an exception leaves it, returns what
// `on_thrown` makes of the CaughtException instead (a value of the work's result type, such as its
// error; nothing for work that returns nothing). `on_thrown` runs inside the handler.
template <class Work, class OnThrown>
auto at_boundary(Work&& work, OnThrown&& on_thrown) -> std::invoke_result_t<Work&> {
  try {
    return work();
  } catch (...) {
    return on_thrown(describe_exception(std::current_exception()));
  }
}

}  // namespace kestrel

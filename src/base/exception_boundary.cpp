/*
 * Turns an exception into a value by rethrowing it; std::bad_alloc is caught before its base
 * std::exception, which would otherwise hide its kind.
 */
#include "base/exception_boundary.h"

#include <new>

namespace kestrel {

CaughtException describe_exception(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::bad_alloc& e) {
    return {CaughtException::Kind::OutOfMemory, e.what()};
  } catch (const std::exception& e) {
    return {CaughtException::Kind::Standard, e.what()};
  } catch (...) {
    return {CaughtException::Kind::Unknown, "unknown exception"};
  }
}

}  // namespace kestrel

#pragma once
// Handle<T, release>: single owner of a C library handle, released exactly once.

#include <memory>

namespace kestrel {

template <auto Release>
struct HandleDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, HandleDeleter<Release>>;

}  // namespace kestrel

#pragma once
// NoDestructor<T>: a process-wide object that is built on first use and never destroyed, for
// state whose release at exit would do harm (unloading drivers that other static destructors,
// or the leak checker, still look at). What it holds stays reachable from static storage.

#include <memory>
#include <new>
#include <utility>

namespace kestrel {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kestrel

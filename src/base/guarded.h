#pragma once
// Guarded<T>: shared mutable state that can only be reached through its lock.

#include <mutex>
#include <utility>

namespace kestrel {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Access(Mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Access lock() { return Access(mutex_, value_); }

 private:
  Mutex mutex_;
  T value_{};
};

}  // namespace kestrel

#pragma once
// Guarded<T>: shared mutable state that can only be reached through its lock. Where one is
// declared, its comment gives the lock's order: what may be held when it is taken, and what is
// taken while it is held.

#include <mutex>
#include <optional>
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
    Access(std::unique_lock<Mutex> lock, T& v) : lock_(std::move(lock)), value_(&v) {}
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Access lock() { return Access(mutex_, value_); }
  // Access only when the lock is free at this moment; never waits.
  std::optional<Access> try_lock() {
    std::unique_lock<Mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Access(std::move(lock), value_);
  }

 private:
  Mutex mutex_;
  T value_{};
};

}  // namespace kestrel

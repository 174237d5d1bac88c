/*
 * Hands out the value through a Locked object that owns the mutex lock, so the lock lasts as long
 * as that object.
 */
#pragma once
// A value reachable only while its mutex is held: `auto v = guarded.lock(); v->push_back(x);`.

#include <mutex>
#include <utility>

namespace zelto {

template <typename T>
class Guarded {
 public:
  template <typename U>
  class Locked {
   public:
    Locked(std::mutex& mutex, U& value) : lock_(mutex), value_(&value) {}
    // A reference kept beyond the Locked object is no longer protected.
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A thread already holding a Locked must not call this again: the mutex is not recursive.
  Locked<T> lock() { return {mutex_, value_}; }
  Locked<const T> lock() const { return {mutex_, value_}; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zelto

#pragma once
// A value that is only reached through its lock: `Guarded` behind an ordinary
// blocking mutex, `SharedGuarded` behind a reader-writer lock. Locks are held
// for in-memory work only, never across a suspension point.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace halvane::runtime {

template <class T, class Lock>
class Locked {
 public:
  Locked(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Lock lock_;
};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked<T, std::unique_lock<std::mutex>> lock() {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  std::mutex mutex_;
  T value_;
};

template <class T>
class SharedGuarded {
 public:
  template <class... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  [[nodiscard]] Locked<const T, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  [[nodiscard]] Locked<T, std::unique_lock<std::shared_mutex>> write() {
    return {value_, std::unique_lock(mutex_)};
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace halvane::runtime

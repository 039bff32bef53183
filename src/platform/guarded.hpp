#pragma once
// A value behind a mutex that marks itself poisoned when a holder unwinds with an exception, so
// later holders can refuse to work on a value left half changed.
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pebblix::platform {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T> class Guarded {
public:
  template <typename... A> explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  class Lock {
  public:
    Lock(Lock&&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_)
        owner_.poisoned_ = true;
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

  private:
    friend class Guarded;
    explicit Lock(Guarded& g)
        : owner_(g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The lock, or none when an earlier holder failed inside (the caller reports kPoisonedLockText).
  [[nodiscard]] std::expected<std::unique_ptr<Lock>, const char*> lock() {
    auto l = std::unique_ptr<Lock>(new Lock(*this));
    if (poisoned_)
      return std::unexpected(kPoisonedLockText);
    return l;
  }

  // Runs f(T&) under the lock; none when poisoned.
  template <typename F>
  auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), const char*> {
    auto l = lock();
    if (!l)
      return std::unexpected(l.error());
    if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
      f(**l.value());
      return {};
    } else {
      return f(**l.value());
    }
  }

  bool poisoned() const { return poisoned_; }

private:
  std::mutex mutex_;
  bool poisoned_ = false; // written and read only under mutex_
  T value_;
};

} // namespace pebblix::platform

namespace pebblix::platform {

// A value behind a plain mutex (no poisoning): the "asynchronous" locks of the application state.
template <typename T> class Locked {
public:
  template <typename F> auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(value_);
  }

private:
  std::mutex mutex_;
  T value_{};
};

} // namespace pebblix::platform

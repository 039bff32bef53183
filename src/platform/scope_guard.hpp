#pragma once
// Runs a clean-up when the scope ends, however it ends. ArmedScopeGuard can be disarmed once the
// work it would undo has become permanent (a folder that is kept on success, for instance).
#include <utility>

namespace pebblix::platform {

template <class F> class [[nodiscard]] ScopeGuard {
public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
  F f_;
};

template <class F> class [[nodiscard]] ArmedScopeGuard {
public:
  explicit ArmedScopeGuard(F f) : f_(std::move(f)) {}
  ~ArmedScopeGuard() {
    if (armed_)
      f_();
  }
  ArmedScopeGuard(const ArmedScopeGuard&) = delete;
  ArmedScopeGuard& operator=(const ArmedScopeGuard&) = delete;
  void disarm() { armed_ = false; }

private:
  F f_;
  bool armed_ = true;
};

} // namespace pebblix::platform

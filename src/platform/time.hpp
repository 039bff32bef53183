#pragma once
// Time stamps in the forms the stored files use, and a clock that tests can set.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pebblix::platform {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};
// The real clock.
const Clock& system_clock();
// A clock that stays where it is set (tests).
class FixedClock final : public Clock {
public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint now() const override { return t_; }
  void set(TimePoint t) { t_ = t; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

private:
  TimePoint t_;
};

// Time that only goes forward and no one sets, for how long something has lasted within one
// run; it means nothing across runs.
using SteadyTime = std::chrono::steady_clock::time_point;
class SteadyClock {
public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
  // Waits on `cv` (`lock` held) until `ready`, asked as a condition variable asks its predicate,
  // `stop`, or this clock at `until`; what `ready` said last.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, SteadyTime until,
                          const std::function<bool()>& ready) const;
};
const SteadyClock& steady_clock();
// A steady clock that stays where it is set (tests; set from any thread). A wait on it ends
// once it is set to or past the wait's end, never by the real time passing; like any wait, it
// asks `ready` again whenever `cv` is notified.
class FixedSteadyClock final : public SteadyClock {
public:
  SteadyTime now() const override { return t_.load(); }
  void advance(std::chrono::nanoseconds d);
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  std::stop_token stop, SteadyTime until,
                  const std::function<bool()>& ready) const override;
  // The end of a wait on this clock that has found nothing ready and sleeps, if one does.
  std::optional<SteadyTime> waiting_until() const;

private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mutex;
  };
  std::atomic<SteadyTime> t_{SteadyTime(std::chrono::hours(1))};
  mutable std::atomic<SteadyTime> sleeping_until_{SteadyTime::min()};
  mutable std::mutex waits_; // the waiters below: taken before a waiter's mutex, never after
  mutable std::vector<Waiter> waiters_;
};

// Whole seconds since the Unix epoch.
int64_t unix_seconds(TimePoint t);
TimePoint from_unix_seconds(int64_t s);

// strftime-style formatting in UTC or in local time.
std::string format_utc(TimePoint t, const char* fmt);
std::string format_local(TimePoint t, const char* fmt);

// "%Y-%m-%d %H:%M UTC": entry lines of the Markdown files.
inline std::string markdown_stamp(TimePoint t) {
  return format_utc(t, "%Y-%m-%d %H:%M UTC");
}
// "%Y%m%d_%H%M%S" in UTC: backups, instant projects, attachments.
inline std::string file_stamp_utc(TimePoint t) {
  return format_utc(t, "%Y%m%d_%H%M%S");
}
// "%Y%m%d_%H%M%S" in local time: share cards.
inline std::string file_stamp_local(TimePoint t) {
  return format_local(t, "%Y%m%d_%H%M%S");
}

// RFC 3339 in UTC with "+00:00" and as many fractional digits as needed (none, 3, 6 or 9).
std::string rfc3339(TimePoint t);
// Reads RFC 3339 with "Z" or a numeric offset, optional fraction; none when malformed.
std::optional<TimePoint> parse_rfc3339(std::string_view s);

} // namespace pebblix::platform

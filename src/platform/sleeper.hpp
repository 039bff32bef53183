#pragma once
// Waiting that a stop cuts short: a retry wait must not keep a closing program alive.
#include <chrono>
#include <stop_token>

namespace pebblix::platform {

class Sleeper {
public:
  virtual ~Sleeper() = default;
  // False when `stop` was requested before or during the wait.
  virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) const = 0;
};

// Real time.
const Sleeper& system_sleeper();

} // namespace pebblix::platform

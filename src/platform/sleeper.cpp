#include "platform/sleeper.hpp"

#include <condition_variable>
#include <mutex>

namespace pebblix::platform {
namespace {

class SystemSleeper final : public Sleeper {
public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Wakes early only through the stop token; the predicate says whether it fired.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

} // namespace

const Sleeper& system_sleeper() {
  static const SystemSleeper s;
  return s;
}

} // namespace pebblix::platform

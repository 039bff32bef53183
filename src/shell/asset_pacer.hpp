#pragma once
// Back-pressure for the asset scheme's answers. WebKit pulls a custom scheme's stream as fast as
// it can and queues every piece for the web process, which may take them far more slowly: a
// large file then fills that queue, and anything sent to the page after it (a command's answer)
// waits behind it. So at most `window` bytes are handed over between two round trips through the
// web process; a read beyond that waits until the last round trip has come back. GTK thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace pebblix::shell {

inline constexpr uint64_t kPaceWindowBytes = 2u << 20;

class AssetPacer {
public:
  // Sends something through the web process and calls `answered` once it has come back (or
  // failed); the answer may come at any later time, never inside the call.
  using Ping = std::function<void(std::function<void()> answered)>;

  explicit AssetPacer(Ping ping, uint64_t window = kPaceWindowBytes);
  AssetPacer(const AssetPacer&) = delete;
  AssetPacer& operator=(const AssetPacer&) = delete;

  // Calls `go` now when the window has room for `bytes`, else once enough has been answered;
  // waiting reads go in order. `bytes` counts as handed over from then on.
  void acquire(uint64_t bytes, std::function<void()> go);
  // A read handed over `unused` bytes fewer than it acquired.
  void release_unused(uint64_t unused);

  uint64_t in_flight() const { return state_->sent; }
  size_t waiting() const { return state_->waiting.size(); }

private:
  struct Waiter {
    uint64_t bytes;
    std::function<void()> go;
  };
  // Shared with the pending round trip, which may answer after the pacer is gone.
  struct State {
    Ping ping;
    uint64_t window;
    uint64_t sent = 0;
    bool pinging = false;
    std::deque<Waiter> waiting;
  };
  static void send_ping(const std::shared_ptr<State>& s);
  static void answered(const std::shared_ptr<State>& s, uint64_t covered);
  std::shared_ptr<State> state_;
};

} // namespace pebblix::shell

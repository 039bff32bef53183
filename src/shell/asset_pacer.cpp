#include "shell/asset_pacer.hpp"

#include <algorithm>

namespace pebblix::shell {

AssetPacer::AssetPacer(Ping ping, uint64_t window) : state_(std::make_shared<State>()) {
  state_->ping = std::move(ping);
  state_->window = std::max<uint64_t>(window, 1);
}

void AssetPacer::acquire(uint64_t bytes, std::function<void()> go) {
  State& s = *state_;
  // An empty window always lets one read through, however large, so nothing waits forever.
  if (s.waiting.empty() && (s.sent == 0 || s.sent + bytes <= s.window)) {
    s.sent += bytes;
    // Half a window ahead, so the next round trip is on its way before the window fills.
    if (!s.pinging && s.sent >= s.window / 2)
      send_ping(state_);
    go();
    return;
  }
  s.waiting.push_back({bytes, std::move(go)});
  if (!s.pinging)
    send_ping(state_);
}

void AssetPacer::release_unused(uint64_t unused) {
  state_->sent -= std::min(unused, state_->sent);
}

// Everything handed over before the ping is sent is behind it on the way to the web process:
// once it comes back, those bytes have been taken.
void AssetPacer::send_ping(const std::shared_ptr<State>& s) {
  s->pinging = true;
  const uint64_t covered = s->sent;
  s->ping([weak = std::weak_ptr<State>(s), covered] {
    if (auto alive = weak.lock())
      answered(alive, covered);
  });
}

void AssetPacer::answered(const std::shared_ptr<State>& s, uint64_t covered) {
  s->pinging = false;
  s->sent -= std::min(covered, s->sent);
  while (!s->waiting.empty()) {
    Waiter& w = s->waiting.front();
    if (s->sent != 0 && s->sent + w.bytes > s->window)
      break;
    s->sent += w.bytes;
    auto go = std::move(w.go);
    s->waiting.pop_front();
    go();
  }
  if (!s->pinging && (!s->waiting.empty() || s->sent >= s->window / 2))
    send_ping(s);
}

} // namespace pebblix::shell

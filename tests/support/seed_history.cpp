// Fills a home's conversation before the program starts, through the store itself:
//   seed_history <state.db> <count> <first-created-at-secs> [lines-per-message]
// Message n (from 1) is "seed n" followed by lines "·", one a second from the first time on,
// the child and the assistant taking turns (the child first).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/main_thread.hpp"
#include "store/state_store.hpp"

using namespace pebblix;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: seed_history <state.db> <count> <first-secs> [lines]\n", stderr);
    return 2;
  }
  const long count = std::atol(argv[2]);
  const long long first = std::atoll(argv[3]);
  const long lines = argc > 4 ? std::atol(argv[4]) : 1;
  platform::FixedClock clock{platform::TimePoint(std::chrono::seconds(first))};
  auto store = store::StateStore::open(argv[1], clock);
  if (!store) {
    std::fprintf(stderr, "seed_history: %s\n", store.error().full().c_str());
    return 1;
  }
  if (auto m = app::ensure_main_thread(*store, clock); !m) {
    std::fprintf(stderr, "seed_history: %s\n", m.error().full().c_str());
    return 1;
  }
  for (long n = 1; n <= count; ++n) {
    std::string text = "seed " + std::to_string(n);
    for (long l = 1; l < lines; ++l)
      text += "\n·";
    if (auto r = store->append_message("main", n % 2 ? "user" : "assistant", text); !r) {
      std::fprintf(stderr, "seed_history: %s\n", r.error().full().c_str());
      return 1;
    }
    clock.advance(std::chrono::seconds(1));
  }
  return 0;
}

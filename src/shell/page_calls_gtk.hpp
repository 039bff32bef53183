#pragma once
// The program's own calls into a view's page, out of the page's reach: a script waited for at most
// so long (the page never holds the window longer than the bound, even when it hangs), and a
// round trip through the web process.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace pebblix::shell {

class BoundedWait {
public:
  // Runs `body` (with `args`, in `world`) and then `then` once, on the GTK thread: when the script
  // answers or when `bound` passes, whichever comes first (at once without a view). `what` names
  // the wait in the log when the bound ends it.
  static void start(WebKitWebView* view, const char* body, GVariant* args, const char* world,
                    std::chrono::milliseconds bound, std::string what, std::function<void()> then);

private:
  void finish();

  std::function<void()> then_;
  std::string what_;
  std::chrono::milliseconds bound_{};
  guint timer_ = 0;
};

// A round trip through `view`'s web process, in a world of its own: it has taken everything
// handed to it before. `answered` runs once, on the GTK thread, however the page ends (without a
// view, on a later turn of the loop).
void ping_web_process(WebKitWebView* view, std::function<void()> answered);

} // namespace pebblix::shell

/*
 * Asynchronous calls into a web view, each ending in one run of a callback. In BoundedWait a timer
 * and the script's answer race to finish, and the first to arrive runs then_; ping_web_process has
 * no time limit and waits for WebKit's reply.
 */
#include "shell/page_calls_gtk.hpp"

#include <memory>
#include <utility>

#include "platform/log.hpp"

namespace pebblix::shell {

void BoundedWait::start(WebKitWebView* view, const char* body, GVariant* args, const char* world,
                        std::chrono::milliseconds bound, std::string what,
                        std::function<void()> then) {
  // The timer and the script call each own a heap copy of this pointer, so the object lives until
  // the later of them has let go, even when the answer comes long after the bound.
  auto wait = std::make_shared<BoundedWait>();
  wait->then_ = std::move(then);
  wait->what_ = std::move(what);
  wait->bound_ = bound;
  wait->timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(bound.count()),
      +[](gpointer p) -> gboolean {
        auto& w = *static_cast<std::shared_ptr<BoundedWait>*>(p);
        // With the id cleared, finish does not remove the source that is being dispatched.
        w->timer_ = 0; // this source goes with the return value
        if (w->then_)
          platform::logf("⚠️ {}: no answer of the page within {} ms, going on", w->what_,
                         w->bound_.count());
        w->finish();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<BoundedWait>(wait),
      +[](gpointer p) { delete static_cast<std::shared_ptr<BoundedWait>*>(p); });
  if (view == nullptr) {
    // Sinking and then dropping the reference frees a floating args that no call will take over.
    if (args != nullptr)
      g_variant_unref(g_variant_ref_sink(args));
    wait->finish();
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, world, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::shared_ptr<BoundedWait>> w(
            static_cast<std::shared_ptr<BoundedWait>*>(p));
        GError* err = nullptr; // no page, a page gone: answered all the same
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(v), result, &err))
          g_object_unref(value);
        if (err != nullptr)
          g_error_free(err);
        (*w)->finish();
      },
      new std::shared_ptr<BoundedWait>(wait));
}

void BoundedWait::finish() {
  if (!then_)
    return;
  // Removing the source also deletes the timer's copy of the pointer; the caller's own copy keeps
  // this object alive.
  if (timer_ != 0)
    g_source_remove(std::exchange(timer_, 0));
  // then_ is emptied before it runs, so a later finish, or one from inside the callback, returns
  // at once.
  std::exchange(then_, nullptr)();
}

void ping_web_process(WebKitWebView* view, std::function<void()> answered) {
  auto* done = new std::function<void()>(std::move(answered));
  // Shared by both paths below; the unique_ptr frees the function after its single run.
  static constexpr GSourceOnceFunc call = [](gpointer p) {
    std::unique_ptr<std::function<void()>> d(static_cast<std::function<void()>*>(p));
    (*d)();
  };
  if (view == nullptr) {
    // Deferred to the loop, so that answered does not run before the caller has returned from this
    // function.
    g_idle_add_once(call, done);
    return;
  }
  webkit_web_view_evaluate_javascript(
      view, "0", -1, "pebblix-pace", nullptr, nullptr,
      +[](GObject* v, GAsyncResult* result, gpointer p) {
        // An error (no page, a page in a hang that was ended) answers too.
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr))
          g_object_unref(value);
        call(p);
      },
      done);
}

} // namespace pebblix::shell

#pragma once
// The first program's side of the instance socket in a test: the real listener, on a main context
// of its own, whose loop runs (the first is up) or does not yet (the first is still starting, or
// hangs).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "platform/one_instance.hpp"
#include "platform/unique_fd.hpp"

namespace pebblix::test {

struct Listening {
  GMainContext* context = g_main_context_new();
  std::unique_ptr<platform::ComeForwardListener> listener;
  std::atomic<int> presented{0};
  std::atomic<bool> stop{false};
  std::jthread loop;

  // `lock`: the home's, held; `name`: the home's name where this first claimed it.
  Listening(const std::filesystem::path& dir, const platform::InstanceLock& lock, bool turning,
            platform::InstanceName name = {}) {
    g_main_context_push_thread_default(context);
    std::string why;
    listener = platform::ComeForwardListener::listen(
        dir, lock, std::move(name), [this] { ++presented; }, why);
    g_main_context_pop_thread_default(context);
    EXPECT_TRUE(listener) << why;
    if (turning)
      turn();
  }
  // The loop runs from now on: every request waiting in the socket's queue is answered.
  void turn() {
    loop = std::jthread([this] {
      while (!stop)
        g_main_context_iteration(context, TRUE);
    });
  }
  ~Listening() {
    stop = true;
    g_main_context_wakeup(context);
    if (loop.joinable())
      loop.join();
    g_main_context_push_thread_default(context);
    listener.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

// What a child process writes to a pipe (its standard error), read as it comes.
class ChildLog {
public:
  explicit ChildLog(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads until `text` has been written or the child closes its end; `limit` only ends a test
  // that would hang.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
        return false;
    }
    return true;
  }
  // Everything, once the child has closed its end.
  const std::string& all() {
    while (read_some(-1)) {
    }
    return text_;
  }
  const std::string& so_far() const { return text_; }

private:
  bool read_some(int timeout_ms) {
    if (!fd_)
      return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do
      r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
      return false;
    char buf[4096];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      fd_ = {};
      return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  platform::UniqueFd fd_;
  std::string text_;
};

} // namespace pebblix::test

#pragma once
// Waiting on what a child process does, for tests that watch real processes come and go.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace pebblix::test {

inline bool wait_until(const auto& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Running, not a zombie: a zombie still answers kill(0), yet nothing of it runs any more.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Ended and reaped: no process has the pid any more, not even a zombie.
inline bool process_reaped(pid_t pid) {
  std::error_code ec;
  return !std::filesystem::exists("/proc/" + std::to_string(pid), ec) && !ec;
}

// What `node -e script args…` wrote to standard output; a failure to run it or a non-zero exit
// fails the calling test, and the answer is then what it wrote, or nothing.
inline std::string node_output(const std::string& script, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {"-e", script};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = platform::run_captured(o, std::chrono::seconds(30));
  EXPECT_TRUE(r.has_value());
  if (!r)
    return {};
  EXPECT_EQ(r->status.code, 0) << r->err;
  return r->out;
}

} // namespace pebblix::test

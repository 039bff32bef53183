#pragma once
// Shared set-up of the memory tests: an in-memory credential store, a fixed clock and stderr
// capture, all in the test process's temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "memory/services.hpp"
#include "platform/credentials.hpp"
#include "platform/time.hpp"
#include "support/temp_home.hpp"

namespace pebblix::memory::test {

using pebblix::test::read_text;
using pebblix::test::write_text;

// 2025-03-01 09:30:00 UTC
inline platform::TimePoint fixed_time() {
  return platform::from_unix_seconds(1740821400);
}

class MemoryTest : public ::testing::Test {
protected:
  platform::MemoryCredentialStore creds;
  platform::FixedClock clock{fixed_time()};
  Services services{creds, clock, pebblix::test::current_home().paths()};

  std::filesystem::path data_dir() const { return pebblix::test::current_home().data_dir(); }
  std::filesystem::path home() const { return pebblix::test::current_home().home(); }
};

inline void set_mtime(const std::filesystem::path& p, platform::TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Runs f and returns what it wrote to standard error.
template <typename F> std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

} // namespace pebblix::memory::test

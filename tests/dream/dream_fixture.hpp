/*
 * Gives each dream test a home folder, services and a clock that moves only when the test advances
 * it, plus helpers for setting file times, reading permission bits and catching stderr. The
 * services are built from the clock and the paths, so those two members must stay declared before
 * them.
 */
#pragma once
// Shared set-up of the dream tests: a fixed clock, the temporary home's folders, file helpers.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dream/services.hpp"
#include "support/temp_home.hpp"

namespace pebblix::dream::test {
namespace fs = std::filesystem;
using pebblix::test::read_text;
using pebblix::test::write_text;

// 2025-03-14 09:30:05 UTC
inline platform::TimePoint fixed_time() {
  return platform::from_unix_seconds(1'741'944'605);
}

class DreamTest : public ::testing::Test {
protected:
  platform::FixedClock clock{fixed_time()};
  platform::Paths paths = pebblix::test::current_home().paths();
  Services services = default_services(clock, paths);

  fs::path data_dir() const { return pebblix::test::current_home().data_dir(); }
  fs::path root() const { return pebblix::test::current_home().home() / "Pebblix"; }
  fs::path memory() const { return data_dir() / "memory.md"; }
};

inline void set_mtime(const fs::path& p, platform::TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

inline mode_t mode_of(const fs::path& p) {
  // A failed stat leaves the zeroed struct, so a missing file gives 0 and cannot pass a check for
  // 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// gtest allows one stderr capture at a time, so calls must not nest.
template <typename F> std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// A memory.md entry line.
inline std::string fact(int i) {
  return "- (2025-03-01 09:30 UTC) 事实 " + std::to_string(i) + "\n";
}

} // namespace pebblix::dream::test

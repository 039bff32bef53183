#pragma once
// The resident memory of this test process, for bound checks (not timings): how far a step
// raised the peak above what was resident before it.
#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace pebblix::test {

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes; 0 when missing.
inline size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1)) * 1024; // "VmHWM:    1234 kB"
  return 0;
}

// Lowers the peak (VmHWM) to what is resident now; false when the kernel refuses, in which case
// the peak stays that of the whole process so far.
inline bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Runs `step` and gives how many bytes the peak rose above what was resident before it.
template <typename F> size_t peak_rise_of(F&& step) {
  const size_t before = reset_peak_resident() ? status_bytes("VmRSS") : status_bytes("VmHWM");
  step();
  const size_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// AddressSanitizer holds freed memory back (its quarantine, 256 MiB by default), so there the
// resident size counts every byte ever allocated rather than what the code holds at once. A case
// that bounds its peak calls this first. Under ASan it runs the same case again in a child
// process with the quarantine off (freed memory is reused, as the program's allocator does; every
// other check stays on), fails unless the child passes, and answers true: the caller returns.
inline bool measured_in_child() {
#ifdef __SANITIZE_ADDRESS__
  constexpr const char* kMarker = "PEBBLIX_MEASURING_CHILD";
  if (const char* m = std::getenv(kMarker); m != nullptr && *m != '\0')
    return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string asan = "ASAN_OPTIONS=";
  if (const char* o = std::getenv("ASAN_OPTIONS"); o != nullptr && *o != '\0')
    asan.append(o).append(":");
  asan += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  std::string marker = std::string(kMarker) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      env.push_back(*e);
  env.push_back(asan.data());
  env.push_back(marker.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data());
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (rc != 0)
    return true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in the child without a quarantine (its output is above)";
  return true;
#else
  return false;
#endif
}

} // namespace pebblix::test

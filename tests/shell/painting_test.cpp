/*
 * Runs paint_on_cpu_without_gpu on made-up device directories and checks what it leaves in
 * WEBKIT_SKIA_ENABLE_CPU_RENDERING, process-wide state that each case sets up afresh.
 */
#include "shell/painting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_home.hpp"

namespace pebblix::shell {
namespace {

namespace fs = std::filesystem;

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(Painting, CpuOnlyWithoutAGpuAndNeverOverTheUsersChoice) {
  const fs::path root = test::current_home().root();
  const fs::path none = root / "dri-none", gpu = root / "dri-gpu", card_only = root / "dri-card";
  // Empty files do for device nodes; card_only lacks just renderD128, which turns its expected
  // value from unset to "1".
  test::write_text(gpu / "card0", "");
  test::write_text(gpu / "renderD128", "");
  test::write_text(card_only / "card0", "");
  struct Case {
    fs::path dri;
    std::optional<std::string> software, preset;
    // Empty means still unset; with gpu, "1" and preset "0", the preset stays "0".
    std::optional<std::string> expected;
  } cases[] = {
      {none, {}, {}, "1"},      {root / "missing", {}, {}, "1"},
      {card_only, {}, {}, "1"}, {gpu, {}, {}, {}},
      {gpu, "0", {}, {}},       {gpu, "true", {}, "1"},
      {none, {}, "0", "0"},     {gpu, "1", "0", "0"},
  };
  for (const auto& c : cases) {
    // Both are reset before the call, or the "1" left by the first case would be the second's
    // preset.
    set_or_unset("LIBGL_ALWAYS_SOFTWARE", c.software);
    set_or_unset("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.preset);
    paint_on_cpu_without_gpu(c.dri);
    const char* got = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    // A null result becomes nullopt, as a std::string must not be built from null.
    EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, c.expected)
        << c.dri << " software=" << c.software.value_or("-")
        << " preset=" << c.preset.value_or("-");
  }
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

} // namespace
} // namespace pebblix::shell

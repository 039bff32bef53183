#include "app/debug_log.hpp"

#include <fmt/format.h>

#include "memory/tag_strip.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::app {
namespace {

constexpr const char* kNoConfigDir = "无法获取 %APPDATA%";

} // namespace

AppResult<void> write_debug_log(std::string_view context, std::string_view prompt,
                                std::string_view raw, const platform::Clock& clock) {
  auto base = platform::roaming_app_data_dir();
  if (!base)
    return std::unexpected(AppError::db_op(kNoConfigDir));
  auto dir = *base / "pebblix";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = dir / "debug.log";
  // The raw text of a failed turn can hold directives with secrets in them: never keep those.
  std::string entry = fmt::format(
      "----- {} -----\ncontext: {}\nprompt: {}\nraw: {}\n\n",
      platform::format_utc(clock.now(), "%Y-%m-%d %H:%M:%S UTC"), memory::redact_secrets(context),
      memory::redact_secrets(platform::take_scalars(prompt, 300)), memory::redact_secrets(raw));
  (void)platform::append_file(path, entry, 0600);
  platform::logf("→ wrote debug.log entry to {}", path.string());
  return {};
}

AppResult<std::string> read_debug_log() {
  auto base = platform::roaming_app_data_dir();
  if (!base)
    return std::unexpected(AppError::db_op(kNoConfigDir));
  auto path = *base / "pebblix" / "debug.log";
  auto text = platform::read_file(path);
  if (!text)
    return std::unexpected(AppError::db_op(
        fmt::format("读 {}: {}", path.string(), platform::io_error_text(text.error()))));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        AppError::db_op(fmt::format("读 {}: stream did not contain valid UTF-8", path.string())));
  return std::move(*text);
}

} // namespace pebblix::app

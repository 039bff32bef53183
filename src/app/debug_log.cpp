/*
 * Appends redacted entries to debug.log in the pebblix configuration folder and reads the end of
 * that log back. The writer cuts and redacts the fields, moves aside a log that would grow too
 * big, then appends. A reader that starts part way through looks for the header that follows a
 * blank line, so the entry format and kEntryStart must change together.
 */
#include "app/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "memory/tag_strip.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::app {
namespace {

constexpr const char* kNoConfigDir = "无法获取 %APPDATA%";

// Where an entry begins: its header follows the blank line that ends the one before it.
constexpr std::string_view kEntryStart = "\n\n----- ";

std::string_view field(std::string_view text) {
  return platform::cut_at_boundary(text, kMaxDebugFieldBytes);
}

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
  std::string entry =
      fmt::format("----- {} -----\ncontext: {}\nprompt: {}\nraw: {}\n\n",
                  platform::format_utc(clock.now(), "%Y-%m-%d %H:%M:%S UTC"),
                  memory::redact_secrets(field(context)),
                  memory::redact_secrets(field(platform::take_scalars(prompt, 300))),
                  memory::redact_secrets(field(raw)));
  struct stat st {};
  // A missing or empty log is not moved, so an empty file cannot replace debug.log.1. With 4194000
  // bytes logged, an entry of 304 still fits the 4194304 limit and one of 305 moves the log first.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + entry.size() > kMaxDebugLogBytes)
    std::filesystem::rename(path, dir / "debug.log.1", ec);
  (void)platform::append_file(path, entry, 0600, kMaxDebugLogBytes);
  platform::logf("→ wrote debug.log entry to {}", path.string());
  return {};
}

AppResult<std::string> read_debug_log() {
  auto base = platform::roaming_app_data_dir();
  if (!base)
    return std::unexpected(AppError::db_op(kNoConfigDir));
  auto path = *base / "pebblix" / "debug.log";
  auto failed = [&](const std::error_code& e) {
    return std::unexpected(
        AppError::db_op(fmt::format("读 {}: {}", path.string(), platform::io_error_text(e))));
  };
  // O_NONBLOCK keeps the open from hanging when a FIFO with no writer sits at this path; the type
  // check below then turns it away.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return failed({errno, std::system_category()});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failed({errno, std::system_category()});
  if (!S_ISREG(st.st_mode))
    return failed(std::make_error_code(std::errc::invalid_argument));
  // The window, and the two bytes before it that tell whether an entry begins right at its start.
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t from = size > kMaxDebugReadBytes ? size - kMaxDebugReadBytes - 2 : 0;
  auto text = platform::read_at(fd.get(), from, static_cast<size_t>(size - from));
  if (!text)
    return failed(text.error());
  if (from > 0) {
    size_t at = text->find(kEntryStart);
    // Drops the two newlines and keeps the dashes: a match at 10 erases 12 bytes. With no match
    // the answer is empty. Starting at a header also keeps a character split by the window's edge
    // from failing the UTF-8 check below.
    text->erase(0, at == std::string::npos ? text->size() : at + 2);
  }
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        AppError::db_op(fmt::format("读 {}: stream did not contain valid UTF-8", path.string())));
  return std::move(*text);
}

} // namespace pebblix::app

#pragma once
// Showing a file in the desktop's file manager.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace pebblix::platform {

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1.ShowItems on the
// session bus). Without a bus or a file manager that answers, opens the parent folder with
// xdg-open, the folder passed as one argument. Never opens the file itself and never waits for
// the launched program. The error is the start failure of the fallback.
[[nodiscard]] std::expected<void, std::error_code>
reveal_in_file_manager(const std::filesystem::path& path);

} // namespace pebblix::platform

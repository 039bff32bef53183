#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace pebblix::app {

// The whole start-up and the window's event loop; returns the process's exit code.
int run(int argc, char** argv);

// ~/.pebblix/state.db under the current HOME, creating the folder, for start-up (the commands
// take it from their services). The error is the display text of the failure.
[[nodiscard]] std::expected<std::filesystem::path, std::string> state_db_path();

// The exit code of every failed start.
inline constexpr int kStartFailure = 101;

} // namespace pebblix::app

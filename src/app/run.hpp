#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace pebblix::app {

// The whole start-up and the window's event loop; returns the process's exit code.
int run(int argc, char** argv);

// The exit code of every failed start.
inline constexpr int kStartFailure = 101;

} // namespace pebblix::app

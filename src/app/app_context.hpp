#pragma once
// The built-in configuration of the program: identity, the window, the path scope and the
// embedded front end.
#include "shell/shell.hpp"

namespace pebblix::app {

inline constexpr const char* kProductName = "Pebblix Zuva";
inline constexpr const char* kIdentifier = "ai.corvanta.pebblix-desktop";
inline constexpr const char* kVersion = PEBBLIX_VERSION;

shell::ShellConfig build_app_context();

}  // namespace pebblix::app

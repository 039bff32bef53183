#pragma once
// The three front-end files compiled into the program (generated at build time).
#include <span>

#include "shell/app_files.hpp"

namespace pebblix::app {

std::span<const shell::EmbeddedFile> embedded_files();

} // namespace pebblix::app

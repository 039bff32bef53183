#pragma once
// The works root ~/Pebblix and the check of every project folder the interface sends.
#include <filesystem>

#include "platform/app_error.hpp"

namespace pebblix::works {

// ~/Pebblix (not created).
AppResult<std::filesystem::path> works_root_dir();

}  // namespace pebblix::works

#pragma once
// Emptying the works root.
#include <cstdint>
#include <optional>

#include "platform/app_error.hpp"

namespace pebblix::works {

// Removes every sub-folder (counted) and plain file directly in the works root; an entry that
// can't be removed is skipped. None when the root exists but can't be listed.
AppResult<std::optional<uint32_t>> clear_works_root();

} // namespace pebblix::works

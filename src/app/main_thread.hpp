#pragma once
// The conversation thread "main" that start-up makes sure of.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/time.hpp"
#include "store/state_store.hpp"

namespace pebblix::app {

// The row written on the first start.
store::ThreadMetadata main_thread_row(int64_t now, std::filesystem::path cwd);

// Writes the row "main" only when there is none; an existing row stays exactly as it is.
// Start-up puts "初始化 thread 失败" before the error's text.
[[nodiscard]] store::StoreResult<void> ensure_main_thread(store::StateStore& store,
                                                          const platform::Clock& clock);

} // namespace pebblix::app

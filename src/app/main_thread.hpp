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

// Writes the row "main" only when there is none; an existing row stays exactly as it is. The
// error is the cause's text (start-up puts "初始化 thread 失败" before it).
[[nodiscard]] std::expected<void, std::string> ensure_main_thread(store::StateStore& store,
                                                                  const platform::Clock& clock);

} // namespace pebblix::app

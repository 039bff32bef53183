#pragma once
// The last pass over every text a dream writes back into long-term memory (memory.md, a
// project's permanent block): both go into later prompts, so what the model wrote must not carry
// script, chat-template tokens or instructions to the next model.
#include <string>
#include <string_view>

namespace pebblix::dream {

// Line by line (memory::split_lines), joined with "\n": never ends with a line feed.
std::string sanitize_memory_text(std::string_view text);
std::string sanitize_line(std::string_view line);
// The line after its leading spaces, "*", "+", "-" and other white space.
std::string_view trim_list_bullet(std::string_view line);

} // namespace pebblix::dream

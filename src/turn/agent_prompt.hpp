#pragma once
// The agent's two prompts: the system prompt (persona, memory, works) and the user message (the
// language rule, the recent dialogue and the child's words). Pure text functions; the turn
// gathers the blocks.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chat_turn.hpp"
#include "turn/language.hpp"

namespace pebblix::turn {

// Who the assistant is and how it builds, written to the model.
extern const std::string_view agent_persona;
// For a first message of a chat, when the assistant has memory of the child.
extern const std::string_view greeting_hint;
// How identity-level facts are pinned in memory.
extern const std::string_view pin_hint;

// One argument of the agent's command line may not reach 128 KiB on Linux; the system prompt is
// kept below this by shrinking the memory block.
inline constexpr size_t kSystemPromptCap = 120 * 1024;

// Empty for no path or an empty one.
std::string attachment_note(const std::optional<std::string>& attachment_path);
// The last six messages, oldest first; empty without history.
std::string recent_dialogue_block(const std::optional<std::vector<ChatTurn>>& history);
// The vault text for the model, or empty when it is blank.
std::string vault_block(std::string_view vault_text);
// The relay URL without a trailing "/chat/completions".
std::string agent_base_url(std::string_view relay_url);

struct SystemPromptParts {
  std::filesystem::path root;
  std::string language;
  std::string memory; // "\n\n" + the memory block, or empty
  std::string vault;
  std::string recent_works;
  std::string project_reviews;
  std::string pending_todos;
  std::string recall;
  std::string greeting;
};
std::string assemble_system_prompt(const SystemPromptParts& p);
std::string assemble_user_message(const LangCode& lang, std::string_view recent_dialogue,
                                  std::string_view prompt, std::string_view attachment_note);

} // namespace pebblix::turn

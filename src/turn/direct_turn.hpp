#pragma once
// The direct turn: the relay writes the reply itself (directives, then one HTML
// document), which streams to the interface as ask_progress while it arrives.
#include <optional>
#include <string>
#include <string_view>

#include "memory/services.hpp"
#include "platform/app_error.hpp"
#include "platform/events.hpp"
#include "platform/guarded.hpp"
#include "store/state_store.hpp"
#include "turn/chat_records.hpp"
#include "turn/compaction.hpp"
#include "turn/relay.hpp"

namespace pebblix::turn {

// The built-in persona of the direct turn's system prompt.
extern const std::string_view direct_turn_persona;
extern const std::string_view flush_system_prompt;
extern const std::string_view flush_instruction;

struct DirectTurn {
  Relay relay;
  platform::Guarded<store::StateStore>& store;
  Compaction& compaction;
  platform::EventSink& events;
  const memory::Services& memory;
};

// The model gets `prompt`; the thread stores `user_text` when given.
AppResult<DirectAskResult> run_direct_ask_turn(const DirectTurn& t, std::string_view prompt,
                                               const std::optional<std::string>& user_text);

} // namespace pebblix::turn

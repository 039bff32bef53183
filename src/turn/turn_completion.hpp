#pragma once
// The rest of an agent turn after the round that counts: directives, storing both messages, the
// silent and failed endings, the touched project with its review entry and clean page, the
// language guard with its one correction round, and the answer.
#include <filesystem>
#include <optional>

#include "turn/agent_turn.hpp"

namespace pebblix::turn {

struct TouchedProject {
  std::filesystem::path path;      // as the turn names it in its answer
  std::filesystem::path canonical; // where the turn writes
  bool worked_on = false;          // false: only mentioned in the reply
};

// The agent's own report, else the project whose files changed, else (with a non-empty reply) a
// project the reply names. Each candidate must resolve inside the works root (links pointing out
// are refused with a "⚠️" line, and the next source is tried); only the self-report may be the
// root itself.
std::optional<TouchedProject>
find_touched_project(const std::filesystem::path& root,
                     const std::optional<std::filesystem::path>& touched_dir,
                     const works::ProjectSnapshot& before, const works::ProjectSnapshot& after,
                     std::string_view reply_text, const platform::Paths& paths);

// Before an error is answered for a round that ran: the page the round touched (self-report, else
// modification candidate) gets its policy and shim, so it never runs without them.
void shield_touched_page(const AskTurnContext& ctx,
                         const std::optional<std::filesystem::path>& touched_dir);

AppResult<AskResult> complete_ask_turn(const AgentTurn& t, const AskArgs& a, AskTurnContext& ctx);

} // namespace pebblix::turn

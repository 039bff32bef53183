#pragma once
// The agent turn: one chat turn of the assistant through the coding agent. The turn gathers the
// child's memory, works and language into the agent's system prompt, runs the agent in the works
// root (retrying silent rounds), then completes the turn (turn_completion.hpp).
//
// Everything the turn touches comes in through AgentTurn, so tests run it without a window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "memory/services.hpp"
#include "platform/app_error.hpp"
#include "platform/chat_turn.hpp"
#include "platform/events.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/sleeper.hpp"
#include "store/state_store.hpp"
#include "turn/dw_tui/agent_slot.hpp"
#include "turn/dw_tui/runner.hpp"
#include "turn/language.hpp"
#include "turn/relay_config.hpp"
#include "turn/turn_gate.hpp"
#include "works/current_project.hpp"
#include "works/touched_projects.hpp"
#include "works/works_index.hpp"

namespace pebblix::turn {
namespace fs = std::filesystem;

// The arguments of ask_xiaomu.
struct AskArgs {
  std::string prompt;
  std::optional<std::string> display;
  std::optional<std::string> attachment_path;
  std::optional<std::vector<ChatTurn>> history;
  std::optional<std::string> locale;
  std::optional<std::string> current_project_dir;
  std::optional<bool> persist_user;
};

struct AskResult {
  std::string project_dir;
  std::string project_url;
  std::string output;
  std::string model;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint32_t tool_calls = 0;
  std::string status;
  std::optional<std::string> session_id;
  bool is_continuation = false;
};
// {project_dir, project_url, agent_result: {output, model, input_tokens, output_tokens,
// tool_calls, status, session_id}, is_continuation}
Json to_json(const AskResult& r);

struct AgentTurn {
  platform::EventSink& events;
  const memory::Services& memory;
  // The retry wait; tests record the waits instead of sleeping.
  const platform::Sleeper& sleeper;
  // The relay key the agent is given (the application's setting).
  std::string relay_key;
  std::atomic<bool>& cancel_requested;
  platform::Locked<std::optional<works::CurrentProject>>& current_project;
  dw_tui::AgentSlot& agent_slot;
  std::atomic<uint32_t>& silent_rounds;
  platform::Guarded<store::StateStore>& store;
  // The program closing: kills a running agent and ends a retry wait.
  std::stop_token stop = {};
  // What the turn reads of the works root, kept between turns; without it the turn walks the
  // root.
  works::WorksIndex* works_index = nullptr;
};

// What one turn keeps from its start to its result.
struct AskTurnContext {
  platform::Paths paths;
  fs::path root;
  // currentProjectDir once it passed the project-folder check: the canonical folder.
  std::optional<fs::path> project_dir;
  std::optional<std::string> resume_session_id;
  works::WorksIndex* works_index = nullptr;
  works::ProjectSnapshot snapshot_before;
  bool is_continuation = false;
  LangCode lang;
  std::string system_prompt;
  std::string user_message;
  fs::path exe_path;
  RelayConfig relay;
  std::string agent_base_url;
  std::chrono::steady_clock::time_point started_at;
  uint32_t silent_retries = 0;
  uint32_t max_silent_retries = 3;
  dw_tui::AgentRunResult counted_run;
  // The counted round was ended by a stop: the turn answers cancelled, and neither the silent
  // count nor the current project's session changes.
  bool stopped = false;
};

inline constexpr uint32_t kAgentMaxTurns = 80;

// The projects' snapshot of the turn's root, through its works index when it has one.
works::ProjectSnapshot project_snapshot(const AskTurnContext& ctx);

// The body of ask_xiaomu.
AppResult<AskResult> run_ask_turn(const AgentTurn& t, const AskArgs& a);

// One round's invocation: the turn's prompts, relay settings and resume id.
dw_tui::AgentInvocation agent_invocation(const AgentTurn& t, const AskTurnContext& ctx,
                                         std::string user_message,
                                         std::optional<std::string> resume_session_id);

// A silent round is retried: nothing said, nothing done.
bool is_silent_round(const dw_tui::AgentRunResult& r);

} // namespace pebblix::turn

#pragma once
// One round of the coding agent: start it, stream its JSON events to the page, summarise the
// round. The turn builds the invocation and interprets the result.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.hpp"
#include "turn/dw_tui/agent_slot.hpp"

namespace pebblix::turn::dw_tui {

// The text of the turn's error when no executable is found; the places looked at follow it in
// brackets, so that the parent detail can name them.
inline constexpr const char* kAgentNotFoundText = "找不到 driftwing-tui";
std::string agent_not_found_text(const std::filesystem::path& exe_dir);
std::string agent_not_found_text();
// The text of the turn's error when the agent's reply passed the reply cap (the page shows it
// as the card of a round that ran out).
inline constexpr const char* kReplyTooLongText =
    "REPLY_TOO_LONG: 小木的回复超过 4 MiB, 这一轮跑满了, 已经停下";

// DRIFTWING_TUI_BIN (valid UTF-8), then `<exe_dir>/resources/driftwing-tui`, then (debug
// builds) the development path set at configure time; the first that exists wins.
std::optional<std::filesystem::path> find_agent_exe(const std::filesystem::path& exe_dir);
// The same with the folder of the running program.
std::optional<std::filesystem::path> find_agent_exe();

// The helper every agent runs under (src/agent_guard): it keeps whatever the agent starts
// within reach and ends all of it with the round. `<exe_dir>/pebblix-agent-guard`, when it
// exists; the second form looks beside the running program.
inline constexpr const char* kAgentGuardName = "pebblix-agent-guard";
std::optional<std::filesystem::path> find_agent_guard(const std::filesystem::path& exe_dir);
std::optional<std::filesystem::path> find_agent_guard();

struct AgentInvocation {
  std::filesystem::path exe_path;
  // The guard to run the agent under; none looks beside the program. Without one the run
  // fails: nothing else keeps the agent's helpers from outliving the round.
  std::optional<std::filesystem::path> guard_path;
  std::filesystem::path cwd; // the works root
  std::optional<std::string> system_prompt;
  std::string user_message;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> resume_session_id;
  uint32_t max_turns = 80;
  // Filled while the child runs, for a cancel: the identity of the guard, the agent's parent.
  AgentSlot* pid_slot = nullptr;
  // Read right after the identity is stored: a cancel that came before it kills the child.
  const std::atomic<bool>* cancel_requested = nullptr;
  platform::EventSink* events = nullptr;
  // A stop (the program closing) ends the agent's whole tree.
  std::stop_token stop;
};

struct AgentRunResult {
  std::string output;
  std::string status;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> touched_dir;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint32_t tool_calls = 0;
  // The content passed kMaxReplyTextBytes: the round was stopped there, `output` let go.
  bool reply_too_long = false;
  // Ended by a stop: the caller's, or a cancel that took this round's agent from the slot (or
  // came before it was stored there). What the round gave is then a stopped turn's, whatever
  // it said or did not say.
  bool stopped = false;
};

// A failure of the run itself (start, wait); the round's own errors are in the result.
struct RunError {
  std::string message;
  std::optional<std::string> cause;
  // "message: cause", or the message alone.
  std::string display() const;
};

// Runs one child from its start to its exit (blocking the calling thread, which must outlive
// the child: the guard ends the tree when the thread that started it ends). Emits "dw_event"
// for every JSON line before acting on it (see dw_event_fold), and "work_streaming" for each
// index page written inside `cwd` once it is there: at the call's announcement when the page
// already exists, and at the call's result (a real tool makes the folder and writes the page in
// between), always in the order of the calls. A reply past kMaxReplyTextBytes stops the round.
std::expected<AgentRunResult, RunError> run_dw_tui(const AgentInvocation& inv);

// How an agent event may fold into the one before it on its way to the page: "content" events
// join their text, the "tool_progress" events of one tool (by `id`) keep only the latest.
platform::EventFold dw_event_fold(const Json& event);

// The argv after the program and the environment entries the child gets (ours, with the eight
// agent variables replacing inherited ones).
std::vector<std::string> agent_args(const AgentInvocation& inv);
std::vector<std::string> agent_env(const AgentInvocation& inv, char** base_env);

// The line without terminal escape sequences.
std::string strip_ansi_sequences(std::string_view line);

// The last 200 stderr lines, each ending in "\n", at most 16,384 bytes starting on a character
// boundary. Reading stops at the first line that is not valid UTF-8.
class OutputTail {
public:
  // False once a bad line was met: nothing more is taken.
  bool add(std::string_view line);
  std::string text() const;

private:
  std::deque<std::string> lines_;
  bool stopped_ = false;
};

} // namespace pebblix::turn::dw_tui

// Bodies of the assistant-turn commands.
#include "app/command_bodies.hpp"
#include "turn/agent_turn.hpp"
#include "turn/direct_turn.hpp"
#include "turn/dw_tui/agent_slot.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::app {

bool stop_turn_in_flight(AppState& s, const std::optional<std::string>& turn) {
  // The agent first: its kill goes by the slot's identity, before the turn's own stop lets the
  // runner reap it. Only a stop that reaches the running turn ends its agent; without an id the
  // cancel goes to the agent even when no turn runs, as it always did.
  bool killed = false;
  auto kill = [&] { killed = turn::dw_tui::cancel_agent(s.cancel_requested, s.agent_pid); };
  const bool reached = s.turns.stop(turn, kill);
  if (!turn && !reached)
    kill();
  return killed || reached;
}

} // namespace pebblix::app

namespace pebblix::app::bodies {

Result ask_xiaomu(Ctx& c, std::string prompt, OptText display, OptText attachment_path,
                  std::optional<std::vector<ChatTurn>> history, OptText locale,
                  OptText current_project_dir, std::optional<bool> persist_user, OptText turn_id) {
  AppState& s = c.state;
  auto pass = s.turns.enter(turn_id, c.stop);
  if (!pass)
    return std::unexpected(pass.error());
  const memory::Services services = memory_services(s);
  turn::AgentTurn t{
      c.events,          services,    s.services.sleeper, s.relay.api_key, s.cancel_requested,
      s.current_project, s.agent_pid, s.silent_rounds,    s.store,         (*pass)->stop()};
  t.works_index = &s.works_index;
  turn::AskArgs a{std::move(prompt),  std::move(display), std::move(attachment_path),
                  std::move(history), std::move(locale),  std::move(current_project_dir),
                  persist_user};
  auto r = turn::run_ask_turn(t, a);
  if (!r)
    return std::unexpected(r.error());
  if (!r->project_url.empty())
    s.stuck_works.clear_if_rewritten(r->project_dir);
  return turn::to_json(*r);
}

Result ask_pebblix(Ctx& c, std::string prompt, OptText user_text, OptText turn_id) {
  AppState& s = c.state;
  auto pass = s.turns.enter(turn_id, c.stop);
  if (!pass)
    return std::unexpected(pass.error());
  std::optional<std::filesystem::path> summary_file;
  if (!s.services.paths.data_dir.empty())
    summary_file = turn::summary_path(s.services.paths.data_dir);
  turn::Compaction compaction{s.compaction, summary_file};
  memory::Services services = memory_services(s);
  turn::DirectTurn turn{
      turn::Relay{s.services.http, s.relay.url, s.relay.model, s.relay.api_key, (*pass)->stop()},
      s.store, compaction, c.events, services};
  auto r = turn::run_direct_ask_turn(turn, prompt, user_text);
  if (!r)
    return std::unexpected(std::move(r.error()));
  return turn::to_json(*r);
}

Result cancel_xiaomu(Ctx& c, OptText turn_id) {
  return Json(stop_turn_in_flight(c.state, turn_id));
}

} // namespace pebblix::app::bodies

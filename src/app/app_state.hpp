#pragma once
// The one application state, built at start-up and shared by every command.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "memory/parent_pin.hpp"
#include "platform/events.hpp"
#include "platform/guarded.hpp"
#include "store/state_store.hpp"
#include "turn/compaction_record.hpp"
#include "turn/dw_tui/agent_slot.hpp"
#include "turn/relay_config.hpp"
#include "turn/turn_gate.hpp"
#include "works/current_project.hpp"
#include "works/stuck_works.hpp"
#include "works/works_index.hpp"

namespace pebblix::app {

// A store set aside after the window came up, told to the page once it listens: by the time it
// asks for its first history page, its listeners are in place.
class BrokenStoreNotice {
public:
  void page_listens(platform::EventSink& events);
  void set_aside(std::string kept, platform::EventSink& events);

private:
  void tell_locked(platform::EventSink& events);
  std::mutex mutex_;
  bool listening_ = false;
  std::optional<std::string> kept_;
};

struct AppState {
  AppState(turn::RelayConfig relay, Services services, store::StateStore store,
           turn::SavedSummary compaction)
      : relay(std::move(relay)), services(std::move(services)), store(std::move(store)),
        compaction(std::move(compaction)) {}

  const turn::RelayConfig relay;
  const Services services;
  memory::ParentGate parent_gate{services.clock};
  platform::Guarded<store::StateStore> store;
  platform::Guarded<turn::SavedSummary> compaction;
  // Lock order: agent_pid before current_project.
  turn::dw_tui::AgentSlot agent_pid;
  platform::Locked<std::optional<works::CurrentProject>> current_project;
  // What an agent turn reads of the works root, kept between turns.
  works::WorksIndex works_index;
  // The works that froze the window or took the page down, read once.
  works::StuckWorks stuck_works{services.paths};
  std::atomic<uint32_t> silent_rounds{0};
  std::atomic<bool> cancel_requested{false};
  // The turn in flight, agent or direct: one at a time.
  turn::TurnGate turns;
  BrokenStoreNotice broken_store;
};

// What cancel_xiaomu does, for whatever else ends the turn in flight too: when the stop is for
// the running turn, a live agent's whole tree is ended (dw_tui::cancel_agent; the current
// project and its session stay); then the turn's stop token is requested, which aborts a direct
// turn's request at once. `turn`: the page's id of the turn to stop, wherever it is
// (TurnGate::stop); none stops the running turn and those waiting behind it. Does not wait for the
// turn's own end. True when an agent was killed or a turn was reached.
bool stop_turn_in_flight(AppState& state, const std::optional<std::string>& turn = std::nullopt);

// Set by force_close, read by the close hook; never reset.
inline std::atomic<bool> force_close_flag{false};

} // namespace pebblix::app

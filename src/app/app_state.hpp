#pragma once
// The one application state, built at start-up and shared by every command.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "store/state_store.hpp"
#include "turn/compaction_record.hpp"
#include "turn/dw_tui/agent_slot.hpp"
#include "works/current_project.hpp"

namespace pebblix::app {

struct AppState {
  AppState(std::string api_key, std::string provider, std::string base_url, std::string model,
           platform::HttpClient client, store::StateStore store, turn::SavedSummary compaction)
      : api_key(std::move(api_key)), provider(std::move(provider)), base_url(std::move(base_url)),
        model(std::move(model)), client(std::move(client)), store(std::move(store)),
        compaction(std::move(compaction)) {}

  const std::string api_key;
  const std::string provider;
  const std::string base_url;
  const std::string model;
  const platform::HttpClient client;
  platform::Guarded<store::StateStore> store;
  platform::Guarded<turn::SavedSummary> compaction;
  // Lock order: agent_pid before current_project.
  turn::dw_tui::AgentSlot agent_pid;
  platform::Locked<std::optional<works::CurrentProject>> current_project;
  std::atomic<uint32_t> silent_rounds{0};
  std::atomic<bool> cancel_requested{false};
};

// Set by force_close, read by the close hook; never reset.
inline std::atomic<bool> force_close_flag{false};

} // namespace pebblix::app

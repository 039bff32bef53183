#pragma once
// What the commands reach outside the process through: built once at start-up in run.cpp, kept
// in AppState and handed down. Tests build their own over a temporary home.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/folders.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sleeper.hpp"
#include "platform/time.hpp"
#include "shell/frame_pages.hpp"

namespace pebblix::works {
class CardRenderer;
}

namespace pebblix::app {

using platform::Paths;

using Spawner =
    std::function<std::expected<platform::Child, std::error_code>(const platform::SpawnOptions&)>;

// Events for the page, before the window exists too: dropped until a sink is attached.
class EventRelay final : public platform::EventSink {
public:
  void attach(platform::EventSink* sink) { target_.store(sink); }
  void emit(std::string_view event, const Json& payload) override {
    if (platform::EventSink* t = target_.load())
      t->emit(event, payload);
  }
  void emit_folding(std::string_view event, Json payload,
                    const platform::EventFold& fold) override {
    if (platform::EventSink* t = target_.load())
      t->emit_folding(event, std::move(payload), fold);
  }

private:
  std::atomic<platform::EventSink*> target_{nullptr};
};

struct Services {
  const platform::Clock& clock;
  platform::CredentialStore& credentials;
  Paths paths;
  platform::HttpClient http;
  Spawner spawn;
  const platform::Sleeper& sleeper;
  platform::EventSink& events;
  // Takes the share cards' screenshots; set by start-up once the shell can (none in tests that
  // have no window).
  works::CardRenderer* share_cards = nullptr;
  // The work the frame shows and its pages' ids, shared with the shell's asset scheme and
  // navigation lock.
  std::shared_ptr<shell::FramePages> frame_pages = std::make_shared<shell::FramePages>();
};

// <data folder>/state.db, creating the folder. The error is the display text of the failure.
[[nodiscard]] std::expected<std::filesystem::path, std::string> state_db_path(const Paths& paths);
// The real clock, the Secret Service, platform::spawn and a stop-aware sleep over the given
// folders.
Services system_services(Paths paths, platform::HttpClient http, platform::EventSink& events);

} // namespace pebblix::app

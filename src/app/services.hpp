#pragma once
// What the commands reach outside the process through: built once at start-up in run.cpp, kept
// in AppState and handed down. Tests build their own over a temporary home.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/sleeper.hpp"
#include "platform/time.hpp"

namespace pebblix::app {

// Where the program keeps things, as known at start-up; nothing is created here.
struct Paths {
  std::filesystem::path data_dir;   // ~/.pebblix
  std::filesystem::path works_root; // ~/Pebblix
  std::filesystem::path desktop;    // empty when there is no home
};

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
};

// The paths under the current HOME.
Paths home_paths();
// The real clock, the Secret Service, platform::spawn and a stop-aware sleep.
Services system_services(platform::HttpClient http, platform::EventSink& events);

} // namespace pebblix::app

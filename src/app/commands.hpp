#pragma once
// The command table and the dispatcher that routes every invocation of the front end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/app_state.hpp"
#include "app/task_runner.hpp"
#include "platform/app_error.hpp"
#include "platform/chat_turn.hpp"
#include "platform/events.hpp"
#include "platform/json.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::app {

// What the shell does for a command on the calling window.
class WindowOps {
public:
  virtual ~WindowOps() = default;
  // Destroys the window once, from any thread.
  virtual void request_destroy() = 0;
};

// An answer: the success value, or the error value (an AppError's JSON form or a plain text).
using Answer = std::expected<Json, Json>;
// Receives the answer once, already written as compact JSON text.
using Resolver = std::function<void(bool ok, std::string json)>;

struct CommandContext {
  AppState& state;
  platform::EventSink& events;
  WindowOps& window;
  std::string_view command;
  const Json& payload;
  // Asked to stop when the program ends or the command is cancelled; a body that runs long
  // checks it between steps.
  std::stop_token stop = {};
};

// Reads one argument from the payload; the error is the complete argument-error text.
class ArgReader {
public:
  ArgReader(std::string_view command, const Json& payload) : command_(command), payload_(payload) {}
  [[nodiscard]] std::expected<std::string, Json> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, Json>
  opt_text(std::string_view key) const;
  [[nodiscard]] std::expected<int64_t, Json> i64(std::string_view key) const;
  [[nodiscard]] std::expected<uint64_t, Json> u64(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<bool>, Json> opt_bool(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::vector<ChatTurn>>, Json>
  opt_turns(std::string_view key) const;

private:
  const Json* find(std::string_view key) const;
  Json error(std::string_view key, std::string_view cause) const;
  Json missing(std::string_view key) const;
  std::string_view command_;
  const Json& payload_;
};

enum class CommandKind { Async, AtOnce };

// Answers calls taken together from the storage lane: one answer per call, in their order.
using Batch = std::vector<Answer> (*)(std::vector<CommandContext>& calls);

struct Command {
  std::string_view name;
  CommandKind kind;
  std::function<Answer(CommandContext&)> run;
  // Set for an async command that runs one at a time: a call while one runs gets this success
  // answer at once, before anything else happens.
  std::optional<Json> busy_answer = std::nullopt;
  // Set for an at-once command of the storage lane (see Dispatcher::invoke); run is then unused
  // by the dispatcher.
  Batch batch = nullptr;
  // Set for an at-once command that can take long (a share card): its calls run one at a time
  // on a serial lane of their own, so they hold back no other command.
  bool own_lane = false;
  // The payload's keys the body reads, in its parameters' order (the page's contract names the
  // same).
  std::vector<std::string_view> keys = {};

  Command one_at_a_time(Json busy) && {
    busy_answer = std::move(busy);
    return std::move(*this);
  }
  Command on_storage_lane(Batch b) && {
    batch = b;
    return std::move(*this);
  }
  Command on_lane_of_its_own() && {
    own_lane = true;
    return std::move(*this);
  }
};

// The 38 commands of the front end.
const std::vector<Command>& command_table();

class Dispatcher {
public:
  Dispatcher(AppState& state, platform::EventSink& events, WindowOps& window,
             std::vector<Command> table = command_table(),
             std::chrono::milliseconds shutdown_bound = std::chrono::seconds(2),
             TaskRunner::Overrun overrun = TaskRunner::exit_now);
  // Stops every running command and joins them within the bound (see TaskRunner).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for an unknown name (the caller answers "Command {name} not found"); otherwise the
  // resolver is called exactly once: at-once commands in delivery order on one serial worker,
  // except those of the storage lane, which run in delivery order on a serial worker of their own
  // (a burst of saves holds back no other command), the calls queued there meanwhile taken
  // together by their batch, and those with a lane of their own, each command's calls in delivery
  // order on its own serial worker; async commands each on a task of their own, which the body sees
  // as CommandContext::stop. What a serial worker still holds queued at shutdown still runs, with
  // its stop token already requested.
  bool invoke(std::string name, Json payload, Resolver resolve);
  // A task beside the commands', stopped and joined with them (false once shutdown has begun).
  bool start_task(std::string name, std::function<void(std::stop_token)> work);
  // Asks the running commands of these names to stop and waits until they have ended or the
  // bound has passed; true when none is left.
  bool stop_commands(std::span<const std::string_view> names, std::chrono::milliseconds bound);

private:
  struct Lane;
  struct Job;
  void run_job(Job& job, std::stop_token stop);
  void run_lane(std::vector<std::shared_ptr<Job>>& jobs, std::stop_token stop);
  AppState& state_;
  platform::EventSink& events_;
  WindowOps& window_;
  std::vector<Command> table_;
  std::shared_ptr<Lane> worker_;
  std::shared_ptr<Lane> lane_;
  // The lane of each command that has one of its own.
  std::vector<std::pair<const Command*, std::shared_ptr<Lane>>> own_lanes_;
  // Last, so that it is destroyed first: every task has ended before the rest goes.
  TaskRunner tasks_;
};

// A success value as the front end reads it: an empty optional is null, a list is an array, a
// record is written by its own to_json.
template <class T> Json to_answer(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Json>)
    return std::forward<T>(v);
  else if constexpr (requires {
                       std::forward<T>(v).has_value();
                       *std::forward<T>(v);
                     })
    return v ? to_answer(*std::forward<T>(v)) : Json(nullptr);
  else if constexpr (requires { to_json(v); })
    return to_json(v);
  else if constexpr (requires {
                       v.begin();
                       typename V::value_type;
                     } &&
                     !std::is_constructible_v<std::string, const V&>) {
    Json list = Json::array();
    for (auto& e : v)
      list.push_back(to_answer(std::move(e)));
    return list;
  } else
    return Json(std::forward<T>(v));
}

// Turns a body's result into an answer: nothing is null, an error is its JSON form.
template <class T> Answer answer(AppResult<T> r) {
  if (!r)
    return std::unexpected(r.error().to_json());
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else
    return to_answer(std::move(*r));
}

} // namespace pebblix::app

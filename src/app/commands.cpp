#include "app/commands.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/command_bodies.hpp"
#include "platform/log.hpp"

namespace pebblix::app {

// ---- argument readers ----

const Json* ArgReader::find(std::string_view key) const {
  if (!payload_.is_object())
    return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

Json ArgReader::error(std::string_view key, std::string_view cause) const {
  return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

Json ArgReader::missing(std::string_view key) const {
  return error(key, fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, Json> ArgReader::text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::unexpected(missing(key));
  if (!v->is_string())
    return std::unexpected(
        error(key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, Json> ArgReader::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::nullopt;
  if (!v->is_string())
    return std::unexpected(
        error(key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<int64_t, Json> ArgReader::i64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::unexpected(missing(key));
  if (v->is_number_integer() && !v->is_number_unsigned())
    return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
    return std::unexpected(error(key, fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  return std::unexpected(error(key, "invalid type: " + describe_json_value(*v) + ", expected i64"));
}

std::expected<uint64_t, Json> ArgReader::u64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::unexpected(missing(key));
  if (v->is_number_unsigned())
    return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0)
      return static_cast<uint64_t>(i);
    return std::unexpected(error(key, fmt::format("invalid value: integer `{}`, expected u64", i)));
  }
  return std::unexpected(error(key, "invalid type: " + describe_json_value(*v) + ", expected u64"));
}

std::expected<std::optional<bool>, Json> ArgReader::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::nullopt;
  if (!v->is_boolean())
    return std::unexpected(
        error(key, "invalid type: " + describe_json_value(*v) + ", expected a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<std::vector<ChatTurn>>, Json>
ArgReader::opt_turns(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null())
    return std::nullopt;
  auto turns = chat_turns_from_json(*v);
  if (!turns)
    return std::unexpected(error(key, turns.error()));
  return std::optional<std::vector<ChatTurn>>(std::move(*turns));
}

// ---- the table ----

namespace {

#define ARG(var, reader, key)                                                                      \
  auto var##_arg = a.reader(key);                                                                  \
  if (!var##_arg)                                                                                  \
    return std::unexpected(var##_arg.error());                                                     \
  auto var = std::move(*var##_arg)

Command at_once(std::string_view name, std::function<Answer(CommandContext&)> f) {
  return {name, CommandKind::AtOnce, std::move(f)};
}
Command async(std::string_view name, std::function<Answer(CommandContext&)> f) {
  return {name, CommandKind::Async, std::move(f)};
}

std::vector<Command> build_table() {
  namespace b = bodies;
  using C = CommandContext;
  return {
      async("ask_xiaomu",
            [](C& c) -> Answer {
              ArgReader a(c.command, c.payload);
              ARG(prompt, text, "prompt");
              ARG(display, opt_text, "display");
              ARG(attachment, opt_text, "attachmentPath");
              ARG(history, opt_turns, "history");
              ARG(locale, opt_text, "locale");
              ARG(project, opt_text, "currentProjectDir");
              ARG(persist, opt_bool, "persistUser");
              return answer(
                  b::ask_xiaomu(c, prompt, display, attachment, history, locale, project, persist));
            }),
      async("ask_pebblix",
            [](C& c) -> Answer {
              ArgReader a(c.command, c.payload);
              ARG(prompt, text, "prompt");
              ARG(user_text, opt_text, "userText");
              return answer(b::ask_pebblix(c, prompt, user_text));
            }),
      async("cancel_xiaomu", [](C& c) { return answer(b::cancel_xiaomu(c)); }),
      async("force_close", [](C& c) { return answer(b::force_close(c)); }),
      async("new_project", [](C& c) { return answer(b::new_project(c)); }),
      async("reset_dw_session", [](C& c) { return answer(b::reset_dw_session(c)); }),
      async("clear_all_works", [](C& c) { return answer(b::clear_all_works(c)); }),
      async("run_dream_consolidation", [](C& c) { return answer(b::run_dream_consolidation(c)); }),
      at_once("create_instant_project",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(name, text, "name");
                ARG(html, text, "html");
                return answer(b::create_instant_project(c, name, html));
              }),
      at_once("cleanup_workspace_junk", [](C& c) { return answer(b::cleanup_workspace_junk(c)); }),
      at_once("save_image_attachment",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(data, text, "dataBase64");
                ARG(filename, text, "filename");
                return answer(b::save_image_attachment(c, data, filename));
              }),
      at_once("write_debug_log",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(context, text, "context");
                ARG(prompt, text, "prompt");
                ARG(raw, text, "raw");
                return answer(b::write_debug_log(c, context, prompt, raw));
              }),
      at_once("read_debug_log", [](C& c) { return answer(b::read_debug_log(c)); }),
      at_once("load_history_page",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(offset, u64, "offset");
                ARG(limit, u64, "limit");
                return answer(b::load_history_page(c, offset, limit));
              }),
      at_once("prune_old_messages",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(before, i64, "beforeId");
                return answer(b::prune_old_messages(c, before));
              }),
      at_once("load_works", [](C& c) { return answer(b::load_works(c)); }),
      at_once("set_work_title",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(path, text, "path");
                ARG(title, text, "title");
                return answer(b::set_work_title(c, path, title));
              }),
      at_once("toggle_pin",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(id, i64, "id");
                return answer(b::toggle_pin(c, id));
              }),
      at_once("delete_work",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(work_id, i64, "workId");
                ARG(path, opt_text, "path");
                return answer(b::delete_work(c, work_id, path));
              }),
      at_once("save_to_desktop",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(work_id, i64, "workId");
                ARG(title, text, "title");
                return answer(b::save_to_desktop(c, work_id, title));
              }),
      at_once("make_share_card",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                ARG(title, text, "title");
                ARG(kid, opt_text, "kidName");
                ARG(locale, opt_text, "locale");
                return answer(b::make_share_card(c, dir, title, kid, locale));
              }),
      at_once("read_project_index",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                return answer(b::read_project_index(c, dir));
              }),
      at_once("read_project_index_clean",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                return answer(b::read_project_index_clean(c, dir));
              }),
      at_once("reveal_in_folder",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(path, text, "path");
                return answer(b::reveal_in_folder(c, path));
              }),
      at_once("project_has_recent_index",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                ARG(since, i64, "sinceMs");
                return answer(b::project_has_recent_index(c, dir, since));
              }),
      at_once("remember",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(text, text, "text");
                return answer(b::remember(c, text));
              }),
      at_once("read_memory", [](C& c) { return answer(b::read_memory(c)); }),
      at_once("recall_secure", [](C& c) { return answer(b::recall_secure(c)); }),
      at_once("recall_password",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(service, text, "service");
                ARG(account, text, "account");
                return answer(b::recall_password(c, service, account));
              }),
      at_once("forget_password",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(service, text, "service");
                ARG(account, text, "account");
                return answer(b::forget_password(c, service, account));
              }),
      at_once("list_keyring_entries", [](C& c) { return answer(b::list_keyring_entries(c)); }),
      at_once("set_parent_pin",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(pin, text, "pin");
                return answer(b::set_parent_pin(c, pin));
              }),
      at_once("verify_parent_pin",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(pin, text, "pin");
                return answer(b::verify_parent_pin(c, pin));
              }),
      at_once("has_parent_pin", [](C& c) { return answer(b::has_parent_pin(c)); }),
      at_once("kid_kv_set",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                ARG(key, text, "key");
                ARG(value, text, "value");
                return answer(b::kid_kv_set(c, dir, key, value));
              }),
      at_once("kid_kv_del",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                ARG(key, text, "key");
                return answer(b::kid_kv_del(c, dir, key));
              }),
      at_once("kid_kv_clear",
              [](C& c) -> Answer {
                ArgReader a(c.command, c.payload);
                ARG(dir, text, "projectDir");
                return answer(b::kid_kv_clear(c, dir));
              }),
  };
}
#undef ARG

} // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

// ---- the dispatcher ----

// The serial worker of the at-once commands.
struct Dispatcher::Worker {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::thread thread{[this] { loop(); }};

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty())
          return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    cv.notify_one();
  }
  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_one();
    thread.join();
  }
};

Dispatcher::Dispatcher(AppState& state, platform::EventSink& events, WindowOps& window,
                       std::vector<Command> table)
    : state_(state), events_(events), window_(window), table_(std::move(table)),
      worker_(std::make_unique<Worker>()) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::invoke(std::string name, Json payload, Resolver resolve) {
  const Command* cmd = nullptr;
  for (const auto& c : table_)
    if (c.name == name) {
      cmd = &c;
      break;
    }
  if (cmd == nullptr)
    return false;

  // Runs the body, writes the answer and delivers it exactly once, whatever the body throws.
  auto job = [this, cmd, payload = std::move(payload), resolve = std::move(resolve)]() mutable {
    bool ok = false;
    std::string text;
    try {
      CommandContext ctx{state_, events_, window_, cmd->name, payload};
      Answer out = cmd->run(ctx);
      ok = out.has_value();
      text = ok ? out->dump() : out.error().dump();
    } catch (const std::exception& e) {
      platform::logf("⚠️ command {} failed inside: {}", cmd->name, e.what());
      ok = false;
      text = AppError::db_op(fmt::format("{} 内部出错: {}", cmd->name, e.what()))
                 .to_json()
                 .dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
      platform::logf("⚠️ command {} failed inside", cmd->name);
      ok = false;
      text = AppError::db_op(fmt::format("{} 内部出错", cmd->name)).to_json().dump();
    }
    try {
      resolve(ok, std::move(text));
    } catch (...) {
      platform::logf("⚠️ answer of command {} could not be delivered", cmd->name);
    }
  };
  if (cmd->kind == CommandKind::AtOnce)
    worker_->post(std::move(job));
  else
    std::thread(std::move(job)).detach();
  return true;
}

} // namespace pebblix::app

/*
 * Turns a command name and a JSON payload from the page into one call of a bound function and one
 * answer. ArgReader reads the typed arguments, build_table ties names to functions, and
 * Dispatcher::invoke wraps each call in a Job and hands it to the storage lane, a lane of the
 * command's own, the serial worker or a separate task. Whichever runs it, the answer leaves
 * through deliver. Storage calls that queue up together are grouped by folder and applied in one
 * go. On destruction the storage lane and the store writer stop first, so that the last saves are
 * written before the other tasks are shut down.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include <fmt/format.h>

#include "app/command_binding.hpp"
#include "app/command_bodies.hpp"
#include "app/debug_log.hpp"
#include "platform/log.hpp"
#include "works/gallery.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"
#include "works/project_files.hpp"

namespace pebblix::app {

// ---- argument readers ----

const Json* ArgReader::find(std::string_view key) const {
  // A payload that is not an object counts as one without keys: required arguments are then
  // reported missing and optional ones read as none. The pointer returned points into the payload.
  if (!payload_.is_object())
    return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

Json ArgReader::error(std::string_view key, std::string_view cause) const {
  return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

// For toggle_pin without its id the text reads: invalid args `id` for command `toggle_pin`:
// command toggle_pin missing required key id.
Json ArgReader::missing(std::string_view key) const {
  return error(key, fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, Json> ArgReader::text(std::string_view key) const {
  const Json* v = find(key);
  // An explicit null is treated like an absent key.
  if (v == nullptr || v->is_null())
    return std::unexpected(missing(key));
  if (!v->is_string())
    return std::unexpected(
        error(key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  return v->get<std::string>();
}

// Only an absent key or null gives none; a value of the wrong type is still an error, so a mistake
// by the caller is not taken for an omitted argument.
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
  // In nlohmann::json is_number_integer is also true for unsigned values, so those are excluded
  // here and get their range check below.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return v->get<int64_t>();
  // The parser stores a literal without a minus sign as unsigned, so a plain 5 takes this branch.
  // 9223372036854775807 is the largest value accepted; one more is an error instead of wrapping to
  // a negative number. A float such as 5.0 matches neither branch and is refused by type.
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
  // Reached by integers held as signed: -1 is refused with its value in the text, and a zero or
  // positive one held this way is converted.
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
  // The parser's own message becomes the cause, so the page still sees the key and the command it
  // belongs to.
  if (!turns)
    return std::unexpected(error(key, turns.error()));
  return std::optional<std::vector<ChatTurn>>(std::move(*turns));
}

// ---- the table ----

namespace {

// These lists serve both the table and the batch code, so a storage call's arguments are read
// under the same keys whichever way it is run.
constexpr auto kKvSetKeys = binding::key_list("projectDir", "key", "value");
constexpr auto kKvDelKeys = binding::key_list("projectDir", "key");
constexpr auto kKvClearKeys = binding::key_list("projectDir");

// One storage call as its folder and op, its arguments read by the binding of its command.
struct KvCall {
  std::string dir;
  works::KvOp op;
};
// Reads the arguments without running the bound function, so that kv_batch can apply many calls at
// once. Any name other than kid_kv_set and kid_kv_del is read as a clear, so a further command
// given to kv_batch needs a branch of its own here.
std::expected<KvCall, Json> kv_call(const CommandContext& c) {
  using Kind = works::KvOp::Kind;
  if (c.command == "kid_kv_set") {
    auto v = binding::read_payload<&works::kid_kv_set>(c, kKvSetKeys);
    if (!v)
      return std::unexpected(std::move(v.error()));
    // The slots follow the function's parameter order; paths is the empty slot of an injected
    // parameter and only fills its place. The payload slots can be dereferenced because
    // read_payload succeeds only after filling each of them.
    auto& [dir, key, value, paths] = *v;
    return KvCall{std::move(*dir), {Kind::Set, std::move(*key), std::move(*value)}};
  }
  if (c.command == "kid_kv_del") {
    auto v = binding::read_payload<&works::kid_kv_del>(c, kKvDelKeys);
    if (!v)
      return std::unexpected(std::move(v.error()));
    auto& [dir, key, paths] = *v;
    return KvCall{std::move(*dir), {Kind::Del, std::move(*key)}};
  }
  auto v = binding::read_payload<&works::kid_kv_clear>(c, kKvClearKeys);
  if (!v)
    return std::unexpected(std::move(v.error()));
  auto& [dir, paths] = *v;
  return KvCall{std::move(*dir), {Kind::Clear}};
}

// The storage commands taken together: every folder's calls applied in one go, answered in call
// order. A refusal of the folder answers each of its calls with it; otherwise each call gets its
// op's own result.
std::vector<Answer> kv_batch(std::vector<CommandContext>& calls) {
  // Indexed by the call's place in the batch, so answers keep the call order although the work
  // goes folder by folder.
  std::vector<Answer> out(calls.size());
  struct Folder {
    std::string dir;
    std::vector<size_t> at; // the calls, one op each
    std::vector<works::KvOp> ops;
  };
  std::vector<Folder> folders;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto call = kv_call(calls[i]);
    // A call with bad arguments is answered at once and left out of its folder's ops; the calls
    // around it still go ahead.
    if (!call) {
      out[i] = std::unexpected(std::move(call.error()));
      continue;
    }
    // Folders are matched by the exact text of dir. For set A, set B, del A, folder A gets at =
    // {0, 2} with the ops set and del, and B gets at = {1}; A's second result then goes to out[2].
    auto f =
        std::find_if(folders.begin(), folders.end(), [&](auto& g) { return g.dir == call->dir; });
    if (f == folders.end())
      f = folders.insert(folders.end(), Folder{call->dir, {}, {}});
    f->at.push_back(i);
    f->ops.push_back(std::move(call->op));
  }
  for (auto& f : folders) {
    const Services& services = calls[f.at.front()].state.services;
    AppResult<std::vector<AppResult<void>>> results;
    try {
      results = works::apply_kv_batch(f.dir, f.ops, services.paths);
    } catch (const std::exception& e) {
      // Nothing of this folder was written; the others are answered as they went.
      for (size_t i : f.at)
        out[i] = std::unexpected(
            AppError::db_op(fmt::format("{} 内部出错: {}", calls[i].command, e.what())).to_json());
      continue;
    }
    // Relies on apply_kv_batch giving one result per op in the order of f.ops, since j indexes
    // both the results and the calls.
    for (size_t j = 0; j < f.at.size(); ++j)
      out[f.at[j]] = results ? answer(std::move((*results)[j]))
                             : Answer(std::unexpected(results.error().to_json()));
  }
  return out;
}

// Calls of one command of the storage lane, answered one by one in their order.
template <auto Body, const auto& Keys>
std::vector<Answer> one_by_one(std::vector<CommandContext>& calls) {
  std::vector<Answer> out;
  out.reserve(calls.size());
  for (CommandContext& c : calls)
    out.push_back(binding::call<Body>(c, Keys));
  return out;
}

// one_by_one takes this list as a reference template argument, which needs an object of static
// storage, so it cannot be a local of build_table.
constexpr auto kShownWorkKeys = binding::key_list("folder", "written");

// The keys after a name must stand in the order of the function's payload parameters. The binding
// checks only their number at compile time: swapping "service" and "account", both strings, would
// still build and pass each value to the wrong parameter. set_shown_work shares the storage lane
// with the kid_kv commands, so a change of the shown work keeps its place among the saves posted
// before and after it.
std::vector<Command> build_table() {
  namespace b = bodies;
  return {
      async<&b::ask_xiaomu>("ask_xiaomu", "prompt", "display", "attachmentPath", "history",
                            "locale", "currentProjectDir", "persistUser", "turnId"),
      async<&b::ask_pebblix>("ask_pebblix", "prompt", "userText", "turnId"),
      async<&b::cancel_xiaomu>("cancel_xiaomu", "turnId"),
      async<&b::force_close>("force_close"),
      async<&b::new_project>("new_project"),
      async<&b::reset_dw_session>("reset_dw_session"),
      async<&b::clear_all_works>("clear_all_works"),
      async<&b::run_dream_consolidation>("run_dream_consolidation")
          .one_at_a_time(Json{{"status", "skip"}, {"reason", "另一个做梦正在进行, 跳过"}}),
      at_once<&works::create_instant_project>("create_instant_project", "name", "html"),
      at_once<&works::cleanup_workspace_junk>("cleanup_workspace_junk"),
      at_once<&works::save_image_attachment>("save_image_attachment", "dataBase64", "filename"),
      at_once<&app::write_debug_log>("write_debug_log", "context", "prompt", "raw"),
      at_once<&app::read_debug_log>("read_debug_log"),
      at_once<&b::load_history_page>("load_history_page", "offset", "limit"),
      at_once<&b::prune_old_messages>("prune_old_messages", "beforeId"),
      at_once<&b::load_works>("load_works"),
      at_once<&works::set_work_title>("set_work_title", "path", "title"),
      at_once<&works::toggle_pin>("toggle_pin", "id"),
      at_once<&b::delete_work>("delete_work", "workId", "path"),
      at_once<&b::save_to_desktop>("save_to_desktop", "workId", "title"),
      at_once<&b::make_share_card>("make_share_card", "projectDir", "title", "kidName", "locale")
          .on_lane_of_its_own(),
      at_once<&works::read_project_index>("read_project_index", "projectDir"),
      at_once<&works::read_project_index_clean>("read_project_index_clean", "projectDir"),
      at_once<&works::reveal_in_folder>("reveal_in_folder", "path"),
      at_once<&works::project_has_recent_index>("project_has_recent_index", "projectDir",
                                                "sinceMs"),
      at_once<&b::remember>("remember", "text"),
      at_once<&b::read_memory>("read_memory"),
      at_once<&b::recall_secure>("recall_secure"),
      at_once<&b::recall_password>("recall_password", "service", "account"),
      at_once<&b::forget_password>("forget_password", "service", "account"),
      at_once<&b::list_keyring_entries>("list_keyring_entries"),
      at_once<&b::set_parent_pin>("set_parent_pin", "pin"),
      at_once<&b::verify_parent_pin>("verify_parent_pin", "pin"),
      at_once<&b::has_parent_pin>("has_parent_pin"),
      at_once<&works::kid_kv_set>("kid_kv_set", kKvSetKeys).on_storage_lane(&kv_batch),
      at_once<&works::kid_kv_del>("kid_kv_del", kKvDelKeys).on_storage_lane(&kv_batch),
      at_once<&works::kid_kv_clear>("kid_kv_clear", kKvClearKeys).on_storage_lane(&kv_batch),
      at_once<&b::set_shown_work>("set_shown_work", kShownWorkKeys)
          .on_storage_lane(&one_by_one<&b::set_shown_work, kShownWorkKeys>),
  };
}

} // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

// ---- the dispatcher ----

struct Dispatcher::Job {
  // Refers to an entry of the dispatcher's table_, which therefore must not be changed or
  // reallocated once jobs exist.
  const Command& cmd;
  Json payload;
  Resolver resolve;
};

// A serial queue whose loop is one task of the runner: every job queued when it wakes is taken
// at once, in posting order.
struct Dispatcher::Lane {
  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token, so a stop request wakes an
  // idle loop.
  std::condition_variable_any cv;
  std::vector<std::shared_ptr<Job>> queue;

  template <class Run> void loop(std::stop_token stop, Run run) {
    for (;;) {
      std::vector<std::shared_ptr<Job>> jobs;
      {
        std::unique_lock lock(mutex);
        // False only when a stop was requested and the queue is empty. Jobs queued before the stop
        // are therefore still handed to run, and the loop ends on a later pass.
        if (!cv.wait(lock, stop, [&] { return !queue.empty(); }))
          return;
        // Taking the whole queue by swap keeps the lock short: run works without it, and jobs
        // posted meanwhile wait for the next pass.
        jobs.swap(queue);
      }
      run(jobs, stop);
    }
  }
  void post(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
    }
    cv.notify_one();
  }
};

namespace {
// Named constants because the destructor stops these two tasks by the same names they were started
// under.
constexpr std::string_view kStorageLane = "storage commands";
constexpr std::string_view kStoreWriter = "saved values writer";
} // namespace

Dispatcher::Dispatcher(AppState& state, platform::EventSink& events, WindowOps& window,
                       std::vector<Command> table, std::chrono::milliseconds shutdown_bound,
                       TaskRunner::Overrun overrun)
    : state_(state), events_(events), window_(window), table_(std::move(table)),
      worker_(std::make_shared<Lane>()), lane_(std::make_shared<Lane>()),
      tasks_(shutdown_bound, std::move(overrun)) {
  // The task holds its lane by shared pointer, so the mutex and queue it waits on live as long as
  // the task's function does.
  tasks_.start("at-once commands", [this, w = worker_](std::stop_token stop) {
    w->loop(stop, [this](auto& jobs, std::stop_token s) {
      for (auto& job : jobs)
        run_job(*job, s);
    });
  });
  tasks_.start(std::string(kStorageLane), [this, l = lane_](std::stop_token stop) {
    l->loop(stop, [this](auto& jobs, std::stop_token s) { run_lane(jobs, std::move(s)); });
  });
  // The shown work's store is never let go, whatever else is opened beside it: its page saves
  // into it from its first save to its last.
  works::held_kv_stores().set_in_use([pages = state_.services.frame_pages] {
    // Stays empty when no work is shown or its folder is not a real one. The identity is taken
    // from the opened folder, not from the path a second time, so it belongs to the folder that
    // was checked.
    std::vector<platform::FileIdentity> out;
    platform::UniqueFd folder;
    if (auto work = pages->shown();
        work && shell::folder_state(*work, &folder) == shell::FolderState::Real)
      if (auto identity = platform::file_identity(folder.get()))
        out.push_back(*identity);
    return out;
  });
  tasks_.start(std::string(kStoreWriter),
               [](std::stop_token stop) { works::held_kv_stores().run_writer(stop); });
  for (const Command& c : table_) {
    if (!c.own_lane)
      continue;
    auto lane = std::make_shared<Lane>();
    // Stores the address of the entry in table_; invoke finds the lane by comparing it with the
    // address of the entry it looked up.
    own_lanes_.emplace_back(&c, lane);
    tasks_.start(std::string(c.name) + " lane", [this, lane](std::stop_token stop) {
      lane->loop(stop, [this](auto& jobs, std::stop_token s) {
        for (auto& job : jobs)
          run_job(*job, s);
      });
    });
  }
}

// The saves still queued are taken first, then every held store is written, with no bound: the
// bound of the other tasks' shutdown never cuts a work's last saves short.
Dispatcher::~Dispatcher() {
  // The order matters: the lane drains its queue into the held stores, then write_all writes them
  // out. Writing first would miss saves that were still queued.
  constexpr std::string_view kSaves[] = {kStorageLane, kStoreWriter};
  tasks_.stop_named(kSaves, std::chrono::seconds(2));
  works::held_kv_stores().write_all();
  // The callback holds this dispatcher's frame pages, while the stores are not a member of it, so
  // it is taken out before the dispatcher goes.
  works::held_kv_stores().set_in_use(nullptr);
  tasks_.shutdown();
}

namespace {

// Writes the answer and delivers it exactly once, whatever producing or writing it throws.
template <class Produce>
void deliver(const Command& cmd, const Resolver& resolve, Produce produce) {
  bool ok = false;
  std::string text;
  // dump is inside the try as well, because nlohmann::json throws on text that is not valid UTF-8;
  // such an answer becomes a failure instead of escaping into the lane's loop.
  try {
    Answer out = produce();
    ok = out.has_value();
    text = ok ? out->dump() : out.error().dump();
  } catch (const std::exception& e) {
    platform::logf("⚠️ command {} failed inside: {}", cmd.name, e.what());
    ok = false;
    // The exception's text may itself hold invalid UTF-8, so bad bytes are replaced here; a second
    // throw from this handler would leave the call unanswered.
    text = AppError::db_op(fmt::format("{} 内部出错: {}", cmd.name, e.what()))
               .to_json()
               .dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    platform::logf("⚠️ command {} failed inside", cmd.name);
    ok = false;
    text = AppError::db_op(fmt::format("{} 内部出错", cmd.name)).to_json().dump();
  }
  // Kept apart from the try above so that a resolver that throws is logged and not called a second
  // time with an error.
  try {
    resolve(ok, std::move(text));
  } catch (...) {
    platform::logf("⚠️ answer of command {} could not be delivered", cmd.name);
  }
}

} // namespace

void Dispatcher::run_job(Job& job, std::stop_token stop) {
  deliver(job.cmd, job.resolve, [&] {
    // The context works on the job's payload, so the caller must keep the job alive until this
    // returns.
    CommandContext ctx{state_, events_, window_, job.cmd.name, job.payload, std::move(stop)};
    return job.cmd.run(ctx);
  });
}

// Each run of calls with the same batch goes to it in one call; a batch that throws fails every
// call of its run, each answered once.
void Dispatcher::run_lane(std::vector<std::shared_ptr<Job>>& jobs, std::stop_token stop) {
  for (size_t begin = 0; begin < jobs.size();) {
    // Only neighbours are joined, which keeps the posting order: set, del, set_shown_work, set
    // become three runs, the first with two calls. Joining the last set to the first run would
    // move it ahead of the change of the shown work.
    const Batch batch = jobs[begin]->cmd.batch;
    size_t end = begin + 1;
    while (end < jobs.size() && jobs[end]->cmd.batch == batch)
      ++end;
    std::vector<Answer> answers;
    std::exception_ptr failed;
    try {
      std::vector<CommandContext> calls;
      calls.reserve(end - begin);
      for (size_t i = begin; i < end; ++i)
        calls.push_back(
            {state_, events_, window_, jobs[i]->cmd.name, jobs[i]->payload, std::stop_token(stop)});
      answers = batch(calls);
    } catch (...) {
      // Kept and rethrown once per call below, so that deliver builds each failure text with that
      // call's own command name.
      failed = std::current_exception();
    }
    for (size_t i = begin; i < end; ++i)
      deliver(jobs[i]->cmd, jobs[i]->resolve, [&]() -> Answer {
        if (failed)
          std::rethrow_exception(failed);
        // A batch that returns too few answers still leaves no call waiting: those beyond the end
        // are answered with this error.
        if (i - begin >= answers.size())
          throw std::logic_error("no answer");
        return std::move(answers[i - begin]);
      });
    begin = end;
  }
}

// False means only that the name is unknown, and then resolve is not called. For a known command
// the result is true even if its task could not start, because that outcome is told through
// resolve.
bool Dispatcher::invoke(std::string name, Json payload, Resolver resolve) {
  const Command* cmd = nullptr;
  for (const auto& c : table_)
    if (c.name == name) {
      cmd = &c;
      break;
    }
  if (cmd == nullptr)
    return false;

  auto job = std::make_shared<Job>(Job{*cmd, std::move(payload), std::move(resolve)});
  auto work = [this, job](std::stop_token stop) { run_job(*job, std::move(stop)); };
  // The special lanes are tested before the general worker. make_share_card is an at-once command
  // too, so testing the kind first would put it in the shared queue and hold up the commands
  // behind it.
  if (cmd->kind == CommandKind::AtOnce && cmd->batch) {
    lane_->post(std::move(job));
    return true;
  }
  for (auto& [owner, lane] : own_lanes_)
    if (owner == cmd) {
      lane->post(std::move(job));
      return true;
    }
  if (cmd->kind == CommandKind::AtOnce) {
    worker_->post(std::move(job));
    return true;
  }
  bool started = false;
  if (cmd->busy_answer) {
    // Answered once the command's slot is free again: a caller that starts the next run as soon
    // as it has the answer is never told that this one still runs.
    auto answer = std::make_shared<std::pair<bool, std::string>>();
    // The payload moves to the held job, but the page's resolver stays in job: it is called either
    // with the stored answer after the run or, if the run never starts, in the branch below.
    auto held = std::make_shared<Job>(
        Job{*cmd, std::move(job->payload), [answer](bool ok, std::string text) {
              *answer = {ok, std::move(text)};
            }});
    started = tasks_.start_exclusive(
        std::string(cmd->name), std::string(cmd->name),
        [this, held](std::stop_token stop) { run_job(*held, std::move(stop)); },
        [job, answer] { job->resolve(answer->first, std::move(answer->second)); });
  } else {
    started = tasks_.start(std::string(cmd->name), work);
  }
  if (!started) {
    // The busy answer is sent as a success: a second run_dream_consolidation during the first gets
    // the status "skip", not an error.
    if (cmd->busy_answer)
      job->resolve(true, cmd->busy_answer->dump());
    else
      job->resolve(
          false,
          AppError::db_op(fmt::format("{} 没有运行: 程序正在退出", cmd->name)).to_json().dump());
  }
  return true;
}

// The work joins the same runner as the commands, so it ends with them in the destructor's
// shutdown. False means it was not started.
bool Dispatcher::start_task(std::string name, std::function<void(std::stop_token)> work) {
  return tasks_.start(std::move(name), std::move(work));
}

bool Dispatcher::stop_commands(std::span<const std::string_view> names,
                               std::chrono::milliseconds bound) {
  // Matches the names tasks were started under. An async command runs under its own name, but
  // at-once commands run inside a lane's task, so their names match no task here.
  return tasks_.stop_named(names, bound);
}

} // namespace pebblix::app

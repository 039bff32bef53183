#include "turn/dw_tui/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "turn/reply_stream.hpp"

extern char** environ;

namespace pebblix::turn::dw_tui {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTailLines = 200;
constexpr size_t kTailBytes = 16384;

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Path components as the kernel reads them: split at "/", empty and "." parts dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos)
      end = p.size();
    auto part = p.substr(at, end - at);
    if (!part.empty() && part != ".")
      out.push_back(part);
    at = end + 1;
  }
  return out;
}

bool has_dot_dot(std::string_view p) {
  // Both separators: a path that would be ".." anywhere is refused.
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find_first_of("/\\", at);
    if (end == std::string_view::npos)
      end = p.size();
    if (p.substr(at, end - at) == "..")
      return true;
    at = end + 1;
  }
  return false;
}

// The written page, when it is an index page inside `cwd`.
std::optional<fs::path> written_page(const Json& input, const fs::path& cwd) {
  if (!input.is_object())
    return std::nullopt;
  auto it = input.find("path");
  if (it == input.end() || !it->is_string())
    return std::nullopt;
  const std::string& raw = it->get_ref<const std::string&>();
  auto parts = components(raw);
  if (parts.empty() || (parts.back() != "index.html" && parts.back() != "index.htm"))
    return std::nullopt;
  if (has_dot_dot(raw))
    return std::nullopt;
  fs::path full = !raw.empty() && (raw[0] == '/' || raw[0] == '\\') ? fs::path(raw) : cwd / raw;
  const std::string full_text = full.string();
  const std::string cwd_text = cwd.string();
  auto whole = components(full_text);
  auto root = components(cwd_text);
  if (cwd_text.empty() || cwd_text[0] != '/' || full_text[0] != '/' || whole.size() <= root.size())
    return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i)
    if (whole[i] != root[i])
      return std::nullopt;
  return full;
}

const std::string* string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<uint64_t> count_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned())
    return std::nullopt;
  return it->get<uint64_t>();
}

// Page writes announced and not told yet, in announcement order: each with the id of its call and
// whether its result has come (an agent may answer a later call first).
struct PageWrites {
  static constexpr size_t kMax = 1024; // an agent waits on a call or two, never on a thousand
  struct Write {
    std::string id;
    fs::path page;
    bool answered = false;
  };
  std::vector<Write> open;
};

bool page_exists(const fs::path& page) {
  struct stat st {};
  return ::stat(page.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void emit_page(const AgentInvocation& inv, const fs::path& page) {
  if (inv.events)
    inv.events->emit("work_streaming", Json{{"abs_path", page.string()}});
}

// Acts on one event; false after "done". A page is told once it can be shown: at the announcement
// of a call that writes it only when it is already there (an edit) and no call announced before it
// still waits to be told, and again once that call's result has come, by which time its tool has
// made the folder and written the page, and every call announced before it has been told. So pages
// are told in the order of their calls, also when the runner reads an announcement after later
// calls have already written, and when a later call is answered first.
bool apply_event(const Json& ev, const AgentInvocation& inv, AgentRunResult& r,
                 PageWrites& writes) {
  const std::string* type = string_member(ev, "type");
  if (!type)
    return true;
  if (*type == "content") {
    if (auto c = string_member(ev, "content"))
      r.output += *c;
  } else if (*type == "error") {
    if (auto e = string_member(ev, "error"))
      r.error = *e;
  } else if (*type == "done") {
    return false;
  } else if (*type == "tool_use") {
    ++r.tool_calls;
    auto name = string_member(ev, "name");
    if (name && (*name == "write_file" || *name == "edit_file")) {
      auto in = ev.find("input");
      if (in != ev.end())
        if (auto page = written_page(*in, inv.cwd)) {
          const std::string* id = string_member(ev, "id");
          const bool has_id = id != nullptr && !id->empty();
          if (!has_id || (writes.open.empty() && page_exists(*page)))
            emit_page(inv, *page); // without an id, no result will come to tell it
          if (has_id && writes.open.size() < PageWrites::kMax) {
            std::erase_if(writes.open, [&](const auto& w) { return w.id == *id; });
            writes.open.push_back({*id, *page});
          }
          r.touched_dir = page->parent_path();
        }
    }
  } else if (*type == "tool_result") {
    if (auto id = string_member(ev, "id"))
      if (auto it = std::ranges::find(writes.open, *id, &PageWrites::Write::id);
          it != writes.open.end()) {
        it->answered = true;
        auto told = writes.open.begin();
        for (; told != writes.open.end() && told->answered; ++told)
          if (page_exists(told->page))
            emit_page(inv, told->page);
        writes.open.erase(writes.open.begin(), told);
      }
  } else if (*type == "metadata") {
    auto meta = ev.find("meta");
    if (meta != ev.end() && meta->is_object()) {
      if (auto n = count_member(*meta, "input_tokens"))
        r.input_tokens = *n;
      if (auto n = count_member(*meta, "output_tokens"))
        r.output_tokens = *n;
      if (auto s = string_member(*meta, "status"))
        r.status = *s;
      if (auto s = string_member(*meta, "session_id"))
        r.session_id = *s;
    }
  } else if (*type == "session_capture") {
    if (auto c = string_member(ev, "content"))
      r.session_id = *c;
  }
  return true;
}

// The running program's folder; empty when /proc cannot tell.
fs::path own_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

std::string exit_form(const platform::ExitStatus& st) {
  return st.code ? "Some(" + std::to_string(*st.code) + ")" : "None";
}

} // namespace

std::optional<fs::path> find_agent_exe(const fs::path& exe_dir) {
  if (const char* v = std::getenv("DRIFTWING_TUI_BIN"); v && platform::is_valid_utf8(v))
    if (metadata_readable(v))
      return fs::path(v);
  if (!exe_dir.empty()) {
    fs::path bundled = exe_dir / "resources" / "driftwing-tui";
    if (metadata_readable(bundled))
      return bundled;
  }
#if !defined(NDEBUG) && defined(PEBBLIX_DEV_AGENT_PATH)
  if (metadata_readable(PEBBLIX_DEV_AGENT_PATH))
    return fs::path(PEBBLIX_DEV_AGENT_PATH);
#endif
  return std::nullopt;
}

std::optional<fs::path> find_agent_exe() {
  return find_agent_exe(own_dir());
}

std::string agent_not_found_text(const fs::path& exe_dir) {
  std::string places = "DRIFTWING_TUI_BIN";
  if (const char* v = std::getenv("DRIFTWING_TUI_BIN"); v && *v && platform::is_valid_utf8(v))
    places += std::string("=") + v;
  if (!exe_dir.empty())
    places += ", " + (exe_dir / "resources" / "driftwing-tui").string();
  return std::string(kAgentNotFoundText) + " (" + places + ")";
}

std::string agent_not_found_text() {
  return agent_not_found_text(own_dir());
}

std::optional<fs::path> find_agent_guard(const fs::path& exe_dir) {
  if (exe_dir.empty())
    return std::nullopt;
  fs::path guard = exe_dir / kAgentGuardName;
  return metadata_readable(guard) ? std::optional(guard) : std::nullopt;
}

std::optional<fs::path> find_agent_guard() {
  return find_agent_guard(own_dir());
}

platform::EventFold dw_event_fold(const Json& event) {
  using Kind = platform::EventFold::Kind;
  const std::string* type = event.is_object() ? string_member(event, "type") : nullptr;
  if (type == nullptr)
    return {};
  if (*type == "content" && string_member(event, "content") != nullptr)
    return {Kind::Join, "content", "content"};
  if (*type == "tool_progress") {
    const std::string* id = string_member(event, "id");
    return {Kind::Replace, "tool_progress:" + (id != nullptr ? *id : std::string()), {}};
  }
  return {};
}

std::string RunError::display() const {
  return cause ? message + ": " + *cause : message;
}

std::vector<std::string> agent_args(const AgentInvocation& inv) {
  std::vector<std::string> a = {"exec",        "--auto",      "--output-format",
                                "stream-json", "--max-turns", std::to_string(inv.max_turns),
                                "--model",     inv.model,     "--no-project-config"};
  if (inv.system_prompt && !inv.system_prompt->empty()) {
    a.push_back("--append-system-prompt");
    a.push_back(*inv.system_prompt);
  }
  if (inv.resume_session_id && !inv.resume_session_id->empty()) {
    a.push_back("--resume");
    a.push_back(*inv.resume_session_id);
  }
  a.push_back(inv.user_message);
  return a;
}

std::vector<std::string> agent_env(const AgentInvocation& inv, char** base_env) {
  std::vector<std::pair<std::string, std::string>> set;
  if (inv.api_key) {
    set.emplace_back("DEEPSEEK_API_KEY", *inv.api_key);
    set.emplace_back("DRIFTWING_API_KEY", *inv.api_key);
  }
  if (inv.base_url) {
    set.emplace_back("DEEPSEEK_BASE_URL", *inv.base_url);
    set.emplace_back("DRIFTWING_BASE_URL", *inv.base_url);
  }
  set.emplace_back("DEEPSEEK_PROVIDER", "deepseek");
  set.emplace_back("DRIFTWING_PROVIDER", "deepseek");
  set.emplace_back("DRIFTWING_MODEL", inv.model);
  set.emplace_back("DEEPSEEK_MODEL", inv.model);

  std::vector<std::string> env;
  for (char** e = base_env; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set)
      replaced = replaced || name == k;
    if (!replaced)
      env.emplace_back(entry);
  }
  for (auto& [k, v] : set)
    env.push_back(k + "=" + v);
  return env;
}

std::string strip_ansi_sequences(std::string_view s) {
  constexpr char ESC = 0x1B;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ESC && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z')))
        ++j;
      if (j == s.size())
        break;
      i = j + 1;
      continue;
    }
    if (c == ESC && i + 1 < s.size() && s[i + 1] == ']') {
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\x07' &&
             !(s[j] == ESC && j + 1 < s.size() && s[j + 1] == '\\'))
        ++j;
      if (j == s.size())
        break;
      i = s[j] == '\x07' ? j + 1 : j + 2;
      continue;
    }
    if (c == ']' && out.empty()) {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool OutputTail::add(std::string_view line) {
  if (stopped_)
    return false;
  if (!platform::is_valid_utf8(line)) {
    stopped_ = true;
    return false;
  }
  if (lines_.size() == kTailLines)
    lines_.pop_front();
  // Only the last kTailBytes of all lines are ever shown, so no line needs more of itself.
  lines_.emplace_back(line.substr(line.size() - std::min(line.size(), kTailBytes)));
  return true;
}

std::string OutputTail::text() const {
  std::string t;
  for (const auto& l : lines_) {
    t += l;
    t += '\n';
  }
  if (t.size() <= kTailBytes)
    return t;
  size_t start = t.size() - kTailBytes;
  while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80)
    ++start;
  return t.substr(start);
}

namespace {

// The guard's start report (descriptor 3 of the guard): the errno of the agent's failed exec,
// or 0 once the agent runs. A stop while waiting leaves the rest to the stream's own stop.
int read_start_report(platform::UniqueFd report, const std::stop_token& stop) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err && !stop.stop_requested()) {
    pollfd p{report.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  return got == sizeof err ? err : 0;
}

// How long the guard has to end the tree on a stop before its group is killed outright.
constexpr std::chrono::milliseconds kGuardGrace{1500};

} // namespace

std::expected<AgentRunResult, RunError> run_dw_tui(const AgentInvocation& inv) {
  const std::string spawn_error = "spawn driftwing-tui " + inv.exe_path.string();
  std::optional<fs::path> guard = inv.guard_path ? inv.guard_path : find_agent_guard();
  if (!guard || !metadata_readable(*guard))
    return std::unexpected(RunError{spawn_error, std::string(kAgentGuardName) + " not found"});
  platform::SpawnOptions o;
  o.program = *guard;
  // Made absolute here: the child starts in `cwd`, where a relative path would mean another file.
  std::error_code ec;
  fs::path exe = fs::absolute(inv.exe_path, ec);
  if (ec)
    exe = inv.exe_path;
  // The guard's parent check is by process: a guard whose program is gone starts nothing.
  o.args = {std::to_string(::getpid()), exe.string()};
  std::ranges::move(agent_args(inv), std::back_inserter(o.args));
  o.cwd = inv.cwd;
  o.env = agent_env(inv, environ);
  o.sigterm_grace = kGuardGrace;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(
        RunError{spawn_error, std::error_code(errno, std::system_category()).message()});
  platform::UniqueFd report_in(report[0]);
  platform::UniqueFd report_out(report[1]);
  o.pass_fd = report_out.get();
  auto started = platform::ChildStream::start(o);
  report_out.reset();
  if (!started)
    return std::unexpected(RunError{spawn_error, started.error().message()});
  platform::ChildStream& child = *started;
  if (int err = read_start_report(std::move(report_in), inv.stop))
    return std::unexpected(
        RunError{spawn_error, std::error_code(err, std::system_category()).message()});

  bool cancelled_at_start = false;
  if (inv.pid_slot)
    inv.pid_slot->with([&](std::optional<AgentIdentity>& slot) {
      int fd = child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
      slot.emplace(child.pid(), fd);
      // A cancel that came between the turn's check and the start found the slot empty.
      if (inv.cancel_requested && inv.cancel_requested->load()) {
        kill_agent_tree(*slot);
        cancelled_at_start = true;
      }
    });

  // The round's own stop (the reply cap) beside the caller's.
  std::stop_source cut;
  std::stop_callback forward(inv.stop, [&cut] { cut.request_stop(); });
  AgentRunResult r;
  OutputTail tail;
  PageWrites writes;
  platform::PipeReader out{.on_line = [&](std::string_view line) {
    if (!platform::is_valid_utf8(line)) {
      platform::log_line("[dw_tui] stdout 读取错误 (可能非 UTF-8 字节 / IO), "
                         "用已累积的部分结果收尾: stream did not contain valid UTF-8\n");
      return false;
    }
    std::string clean = strip_ansi_sequences(line);
    std::string_view t = platform::trim_ws(clean);
    if (t.empty() || t.front() != '{')
      return true;
    // A line nested too deep to serialise safely goes the way of any line that does not parse.
    auto ev = platform::parse_json_bounded(t);
    if (!ev)
      return true;
    const std::string* type = string_member(*ev, "type");
    const std::string* content =
        type != nullptr && *type == "content" ? string_member(*ev, "content") : nullptr;
    if (content != nullptr && content->size() > kMaxReplyTextBytes - r.output.size()) {
      platform::logf("⚠️ driftwing-tui 的回复超过 {} MiB, 停下这一轮",
                     kMaxReplyTextBytes >> 20);
      r.reply_too_long = true;
      std::string().swap(r.output);
      cut.request_stop();
      return false;
    }
    if (inv.events)
      inv.events->emit_folding("dw_event", *ev, dw_event_fold(*ev));
    return apply_event(*ev, inv, r, writes);
  }};
  platform::PipeReader err{.on_line = [&](std::string_view line) { return tail.add(line); }};
  platform::StreamEnd end = child.pump(out, err, {.stop = cut.get_token()});

  // The slot lets go before the reap, so a cancel never signals a pid or group that is reused.
  // Found empty, a cancel has taken this round's agent from it.
  bool taken_by_cancel = false;
  if (inv.pid_slot)
    inv.pid_slot->with([&](std::optional<AgentIdentity>& slot) {
      taken_by_cancel = !slot.has_value();
      slot.reset();
    });
  platform::ExitStatus status = child.reap();
  if (end.wait_error)
    return std::unexpected(RunError{"等 driftwing-tui 退出", end.wait_error.message()});
  if (!end.status.code && !end.status.signal)
    end.status = status;

  r.stopped = cancelled_at_start || taken_by_cancel || (end.stopped && inv.stop.stop_requested());
  if (r.reply_too_long)
    r.error = kReplyTooLongText;
  if (!r.error && end.status.code != 0) {
    std::string text = tail.text();
    r.error = text.empty() ? "driftwing-tui 退出码 " + exit_form(end.status)
                           : "exit_code=" + exit_form(end.status) + " stderr: " + text;
  }
  return r;
}

} // namespace pebblix::turn::dw_tui

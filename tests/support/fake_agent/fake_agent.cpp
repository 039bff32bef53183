// A scripted stand-in for the coding agent.
//
// FAKE_AGENT_SCRIPT names a JSON file, read afresh by every run (so it can be rewritten between
// turns): {"base": B, "runs": [[step, ...], ...]} or just the list of runs. Run n (counted from
// 0 over all runs recorded so far) plays runs[n - B], the last list once they are used up.
// Steps, played in order:
//   {"out": "text"}                 a stdout line; "{now_ns}" becomes the realtime clock in ns
//   {"err": "text"}                 a stderr line
//   {"hex": "ff0a", "fd": 1}        raw bytes (fd 1 or 2)
//   {"flood": bytes, "fd": 1, "line": "x"}   that many bytes of repeated "line\n"
//                                   ("newline": false: of "line" alone, one line without end)
//   {"sleep_ms": n}                 {"hang": true}
//   {"wait_for": "path"}            until that file exists (a test's go-ahead)
//   {"write": "rel/path", "text": "..."}     a file under the working folder (folders made)
//   {"mkdir": "rel/path"}           a folder under the working folder (and its parents)
//   {"sh": "command"}               the command run by /bin/sh in the working folder (its output
//                                   to /dev/null), as a shell tool runs it; waited for
//   {"tool": {"id": "t1", "name": "write_file", "input": {...}}, "does": [step, ...],
//    "pause_ms": n, "status": "success"}
//                                   one tool call as a real agent makes it: the tool_use line,
//                                   a pause (n, else FAKE_AGENT_TOOL_PAUSE_MS, else 150 ms: a
//                                   real tool never answers at once), the tool's own steps (the
//                                   folder is made and the page written only now), then the
//                                   tool_result line with that id and status (without one:
//                                   "error" when an "sh" step of the call failed, else "success")
//   {"calls": [tool step, ...], "answers": [i, ...]}
//                                   several calls announced together, as an agent may do: every
//                                   tool_use line first, then each call's pause and steps, then
//                                   every tool_result, in the order of the calls or, with
//                                   "answers", in that order of their indexes (a later call may be
//                                   answered first)
//   {"spawn": {"setsid": false, "hold_stdout": false, "orphan": false, "sleep_ms": n}}
//                                   a grandchild that sleeps n ms (forever without it), in our
//                                   group or a session of its own; an orphan is started through
//                                   one that ends at once, so its parent is gone while we run
//   {"exit": code}                  {"signal": n}     (the default end is exit 0)
// Each run records itself in FAKE_AGENT_RECORDS (default "<script>.runs") as run-<n>.json:
// n, argv, env (in order), cwd, pid, ppid, pgid, sid, stdin_eof, the descriptors open past the
// standard three (fds) and the grandchildren (pid, pgid, sid, how started), written
// at the start and again after each grandchild, so a run that hangs is recorded too.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::string line = "fake_agent: " + why + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(97);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      std::_Exit(errno == EPIPE ? 0 : 98); // reader gone
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void write_all(int fd, const std::string& s) {
  write_all(fd, s.data(), s.size());
}

std::string now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

std::string expand(std::string s) {
  static const std::string key = "{now_ns}";
  for (size_t at; (at = s.find(key)) != std::string::npos;)
    s.replace(at, key.size(), now_ns());
  return s;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0)
      continue; // spaces between bytes
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

void write_atomic(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o)
      fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

struct Recorder {
  fs::path file;
  ordered_json rec;
  void save() const {
    write_atomic(file, rec.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  }
};

// Takes the next run number and writes its first record, under a lock so parallel runs
// never share a number.
int claim_run(const fs::path& dir, Recorder& r) {
  fs::create_directories(dir);
  int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    fail("cannot lock " + dir.string());
  int n = 0;
  while (fs::exists(dir / ("run-" + std::to_string(n) + ".json")))
    ++n;
  r.file = dir / ("run-" + std::to_string(n) + ".json");
  r.rec["n"] = n;
  r.save(); // whole from the first write: a reader never sees half a record
  ::close(lock);
  return n;
}

void spawn_grandchild(const ordered_json& spec, Recorder& r) {
  bool own_session = spec.value("setsid", false);
  bool hold = spec.value("hold_stdout", false);
  bool orphan = spec.value("orphan", false);
  long sleep_ms = spec.contains("sleep_ms") ? spec["sleep_ms"].get<long>() : -1;
  int ready[2];
  if (::pipe(ready) != 0)
    fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    ::close(ready[0]);
    if (own_session)
      ::setsid();
    // An orphan: the one in between ends at once, leaving the sleeper without its parent.
    if (orphan && ::fork() != 0)
      std::_Exit(0);
    if (!hold) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
    pid_t self = ::getpid();
    write_all(ready[1], reinterpret_cast<const char*>(&self), sizeof self);
    ::close(ready[1]);
    if (sleep_ms < 0)
      for (;;)
        ::pause();
    ::usleep(static_cast<useconds_t>(sleep_ms) * 1000);
    std::_Exit(0);
  }
  ::close(ready[1]);
  pid_t sleeper = -1;
  if (::read(ready[0], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper))
    fail("the grandchild did not start");
  ::close(ready[0]);
  if (orphan)
    ::waitpid(pid, nullptr, 0);
  r.rec["grandchildren"].push_back({{"pid", sleeper},
                                    {"pgid", ::getpgid(sleeper)},
                                    {"sid", ::getsid(sleeper)},
                                    {"setsid", own_session},
                                    {"hold_stdout", hold},
                                    {"orphan", orphan}});
  r.save();
}

// A real tool takes a while between its announcement and its work; a test that wants no pause
// asks for 0.
constexpr long kDefaultToolPauseMs = 150;

long tool_pause(const ordered_json& step) {
  long pause = step.value("pause_ms", -1L);
  if (pause >= 0)
    return pause;
  const char* env = std::getenv("FAKE_AGENT_TOOL_PAUSE_MS");
  return env && *env ? std::atol(env) : kDefaultToolPauseMs;
}

// The command's exit status, as /bin/sh -c gives it; -1 when it could not run.
int run_shell(const std::string& command) {
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool play(const ordered_json& step, Recorder& r);

ordered_json announce(const ordered_json& step) {
  ordered_json call = step["tool"];
  call["type"] = "tool_use";
  write_all(1, call.dump() + "\n");
  return call;
}

// The call's pause and its tool's steps; false when one of them failed.
bool run_tool(const ordered_json& step, Recorder& r) {
  if (long pause = tool_pause(step); pause > 0)
    ::usleep(static_cast<useconds_t>(pause) * 1000);
  bool ok = true;
  for (const auto& inner : step.value("does", ordered_json::array()))
    ok = play(inner, r) && ok;
  return ok;
}

void answer(const ordered_json& step, const ordered_json& call, bool ok) {
  ordered_json result{{"type", "tool_result"},
                      {"id", call.value("id", std::string())},
                      {"status", step.value("status", std::string(ok ? "success" : "error"))}};
  write_all(1, result.dump() + "\n");
}

// The order in which the results of `n` calls come: "answers" when given (each index once).
std::vector<size_t> answer_order(const ordered_json& step, size_t n) {
  std::vector<size_t> order;
  if (!step.contains("answers")) {
    for (size_t i = 0; i < n; ++i)
      order.push_back(i);
    return order;
  }
  std::vector<bool> seen(n, false);
  for (const auto& a : step["answers"]) {
    const size_t i = a.get<size_t>();
    if (i >= n || seen[i])
      fail("\"answers\" names every call once: " + step["answers"].dump());
    seen[i] = true;
    order.push_back(i);
  }
  if (order.size() != n)
    fail("\"answers\" names every call once: " + step["answers"].dump());
  return order;
}

// False only for a shell command that failed.
bool play(const ordered_json& step, Recorder& r) {
  if (step.contains("out")) {
    write_all(1, expand(step["out"].get<std::string>()) + "\n");
  } else if (step.contains("err")) {
    write_all(2, expand(step["err"].get<std::string>()) + "\n");
  } else if (step.contains("hex")) {
    write_all(step.value("fd", 1), from_hex(step["hex"].get<std::string>()));
  } else if (step.contains("flood")) {
    size_t left = step["flood"].get<size_t>();
    std::string line =
        step.value("line", std::string(99, 'x')) + (step.value("newline", true) ? "\n" : "");
    std::string block;
    while (block.size() < 65536)
      block += line;
    int fd = step.value("fd", 1);
    while (left > 0) {
      size_t n = std::min(left, block.size());
      write_all(fd, block.data(), n);
      left -= n;
    }
  } else if (step.contains("sleep_ms")) {
    ::usleep(static_cast<useconds_t>(step["sleep_ms"].get<long>()) * 1000);
  } else if (step.contains("wait_for")) {
    const fs::path p = step["wait_for"].get<std::string>();
    std::error_code ec;
    while (!fs::exists(p, ec))
      ::usleep(20 * 1000);
  } else if (step.contains("hang")) {
    for (;;)
      ::pause();
  } else if (step.contains("write")) {
    fs::path p = fs::current_path() / step["write"].get<std::string>();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << step.value("text", std::string());
  } else if (step.contains("mkdir")) {
    fs::create_directories(fs::current_path() / step["mkdir"].get<std::string>());
  } else if (step.contains("sh")) {
    return run_shell(step["sh"].get<std::string>()) == 0;
  } else if (step.contains("tool")) {
    ordered_json call = announce(step);
    answer(step, call, run_tool(step, r));
  } else if (step.contains("calls")) {
    const ordered_json& steps = step["calls"];
    std::vector<ordered_json> calls;
    for (const auto& s : steps)
      calls.push_back(announce(s));
    std::vector<bool> ok;
    for (const auto& s : steps)
      ok.push_back(run_tool(s, r));
    for (size_t i : answer_order(step, calls.size()))
      answer(steps[i], calls[i], ok[i]);
  } else if (step.contains("spawn")) {
    spawn_grandchild(step["spawn"], r);
  } else if (step.contains("exit")) {
    std::fflush(nullptr);
    std::_Exit(step["exit"].get<int>());
  } else if (step.contains("signal")) {
    int sig = step["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(99);
  } else {
    fail("unknown step " + step.dump());
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* script_env = std::getenv("FAKE_AGENT_SCRIPT");
  if (!script_env || !*script_env)
    fail("FAKE_AGENT_SCRIPT is not set");
  const fs::path script_path = script_env;
  const char* rec_env = std::getenv("FAKE_AGENT_RECORDS");
  const fs::path records =
      rec_env && *rec_env ? fs::path(rec_env) : fs::path(script_path) += ".runs";

  Recorder r;
  r.rec["n"] = 0;
  r.rec["argv"] = ordered_json::array();
  for (int i = 0; i < argc; ++i)
    r.rec["argv"].push_back(argv[i]);
  r.rec["env"] = ordered_json::array();
  for (char** e = environ; *e; ++e)
    r.rec["env"].push_back(*e);
  std::error_code ec;
  r.rec["cwd"] = fs::current_path(ec).string();
  r.rec["pid"] = ::getpid();
  r.rec["ppid"] = ::getppid();
  r.rec["pgid"] = ::getpgrp();
  r.rec["sid"] = ::getsid(0);
  char c;
  r.rec["stdin_eof"] = ::read(0, &c, 1) == 0;
  r.rec["fds"] = ordered_json::array();
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0)
      r.rec["fds"].push_back(fd);
  r.rec["grandchildren"] = ordered_json::array();
  int n = claim_run(records, r);

  std::ifstream in(script_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ordered_json script = ordered_json::parse(text.str(), nullptr, false);
  if (script.is_discarded())
    fail("cannot read the script " + script_path.string());
  int base = 0;
  if (script.is_object()) {
    base = script.value("base", 0);
    script = script["runs"];
  }
  if (!script.is_array() || script.empty())
    fail("the script has no runs");
  long at = std::clamp<long>(n - base, 0, static_cast<long>(script.size()) - 1);
  for (const auto& step : script[static_cast<size_t>(at)])
    play(step, r);
  return 0;
}

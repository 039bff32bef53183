// Turns against the size of what they read, each size beside the smallest in one run:
//   direct: a whole direct turn (fake relay on 127.0.0.1) on an empty chain and on a
//           100,000-message one; the first turn of each store apart (of a process after one that
//           kept the count in the file), the later ones in alternating pairs;
//   agent:  ask_xiaomu from its start to the first event of the fake agent, with 0, 10,000 and
//           50,000 works (each with index.html and review.md), the sizes taking turns, each
//           turn walking the root and with the works index kept between turns, in pairs.
// Medians of at least five rounds and the load average before and after.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/sleeper.hpp"
#include "store/sqlite.hpp"
#include "store/state_store.hpp"
#include "support/fake_relay.hpp"
#include "turn/agent_turn.hpp"
#include "turn/direct_turn.hpp"
#include "works/prompt_blocks.hpp"
#include "works/touched_projects.hpp"
#include "works/works_index.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pebblix;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kLongChain = 100000;

int real_stderr = -1;

[[noreturn]] void die(const std::string& what) {
  std::string line = "bench_turn_scale: " + what + "\n";
  (void)!::write(real_stderr, line.data(), line.size());
  std::exit(1);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

fs::path bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") /
         ("pebblix-bench-turn-scale-" + std::to_string(::getpid()));
}

void exec_sql(const fs::path& db, const std::string& sql) {
  auto c = store::Connection::open(db);
  if (!c)
    die(c.error().full());
  if (auto r = c->exec(sql); !r)
    die(r.error().full());
}

store::StateStore open_main(const fs::path& db, int chain) {
  auto s = store::StateStore::open(db);
  if (!s)
    die(s.error().full());
  store::ThreadMetadata t;
  t.id = "main";
  t.preview = "(空)";
  t.model_provider = "deepseek";
  t.cwd = "/";
  t.cli_version = "bench";
  if (auto r = s->upsert_thread(t); !r)
    die(r.error().full());
  if (chain > 0)
    exec_sql(db,
             "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(chain) +
                 ") INSERT INTO messages (id, thread_id, role, content, created_at, "
                 "parent_entry_id) SELECT i, 'main', CASE i % 2 WHEN 1 THEN 'user' ELSE "
                 "'assistant' END, printf('消息 %d: 做一个会跳的小游戏, 分数放在左上角 %s', i, "
                 "hex(randomblob(16))), 1700000000 + i, NULLIF(i - 1, 0) FROM n; "
                 "UPDATE threads SET current_leaf_id = " +
                 std::to_string(chain) + " WHERE id = 'main'; COMMIT;");
  return std::move(*s);
}

class NullSink final : public platform::EventSink {
public:
  void emit(std::string_view, const Json&) override {}
};

// The first dw_event of a turn, stamped as it is emitted.
class FirstEventSink final : public platform::EventSink {
public:
  void emit(std::string_view event, const Json&) override {
    if (event != "dw_event")
      return;
    std::lock_guard l(m_);
    if (!first_)
      first_ = Clock::now();
  }
  void reset() {
    std::lock_guard l(m_);
    first_.reset();
  }
  std::optional<Clock::time_point> first() {
    std::lock_guard l(m_);
    return first_;
  }

private:
  std::mutex m_;
  std::optional<Clock::time_point> first_;
};

void direct_turns(const fs::path& base) {
  test::FakeRelay relay;
  relay.set_fallback(
      test::RelayReply::sse({test::sse_delta("<!DOCTYPE html><html><body>小木的游戏</body></html>"),
                             test::sse_usage(10, 20, 30), "data: [DONE]\n\n"}));
  auto http = *platform::HttpClient::build(std::chrono::seconds(60));
  platform::MemoryCredentialStore creds;
  platform::Paths paths{base / "direct" / ".pebblix", base / "direct" / "Pebblix", base};
  memory::Services services{creds, platform::system_clock(), paths};
  NullSink sink;
  platform::Guarded<turn::SavedSummary> record;
  turn::Compaction compaction{record, std::nullopt};
  const std::string url = relay.url();

  struct Size {
    std::string label;
    std::optional<platform::Guarded<store::StateStore>> store;
    double first = 0;
    std::vector<double> later;
  };
  std::deque<Size> sizes(2); // a store behind its lock cannot move
  sizes[0].label = "empty chain";
  sizes[1].label = fmt::format("{} messages", kLongChain);
  double upgraded_first_count = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    fs::path db = base / "direct" / fmt::format("state-{}.db", i);
    fs::create_directories(db.parent_path());
    open_main(db, i == 0 ? 0 : kLongChain);
    // The process before this one: its first count walks the seeded chain (as the first count
    // after an upgrade does) and keeps it in the file, as its appends then would.
    auto previous = store::StateStore::open(db);
    if (!previous)
      die(previous.error().full());
    auto start = Clock::now();
    if (auto n = previous->count_chain_messages("main"); !n)
      die(n.error().full());
    if (i == 1)
      upgraded_first_count = ms(Clock::now() - start);
    auto fresh = store::StateStore::open(db);
    if (!fresh)
      die(fresh.error().full());
    sizes[i].store.emplace(std::move(*fresh));
  }
  auto turn_ms = [&](Size& s) {
    turn::DirectTurn t{turn::Relay{http, url, "model", "key", {}}, *s.store, compaction, sink,
                       services};
    auto start = Clock::now();
    auto r = turn::run_direct_ask_turn(t, "再做一个关卡", std::nullopt);
    auto took = ms(Clock::now() - start);
    if (!r)
      die("direct turn: " + r.error().display());
    return took;
  };
  for (auto& s : sizes)
    s.first = turn_ms(s);
  for (int round = 0; round < kRounds; ++round)
    for (size_t k = 0; k < sizes.size(); ++k) {
      Size& s = sizes[round % 2 ? sizes.size() - 1 - k : k];
      s.later.push_back(turn_ms(s));
    }
  for (const auto& s : sizes)
    fmt::print("direct turn, {}: first turn {:.1f} ms; later turns median {:.1f} ms ({} "
               "turns)\n",
               s.label, s.first, median(s.later), s.later.size());
  fmt::print("direct turn, added by {} messages: {:.1f} ms (medians), first turn {:.1f} ms\n",
             kLongChain, median(sizes[1].later) - median(sizes[0].later),
             sizes[1].first - sizes[0].first);
  fmt::print("direct turn, {} messages: the one walk of a file that keeps no count yet (after an "
             "upgrade) {:.1f} ms\n",
             kLongChain, upgraded_first_count);
}

void make_works(const fs::path& root, int count) {
  fs::create_directories(root);
  const std::string review =
      "# 作品记录\n\n- 孩子想要一个会跳的小恐龙, 分数在左上角\n- 加了音效和三个关卡\n";
  for (int i = 0; i < count; ++i) {
    fs::path dir = root / fmt::format("20250301_{:06d}_work-{}", i % 1000000, i);
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<!DOCTYPE html><html><body>work</body></html>";
    std::ofstream(dir / "review.md") << review << "- 第 " << i << " 个作品\n";
  }
}

void agent_turns(const fs::path& base) {
  fs::path agent_dir = base / "agent-script";
  fs::create_directories(agent_dir);
  {
    nlohmann::ordered_json run = nlohmann::ordered_json::array(
        {{{"out", R"({"type":"content","content":"好了"})"}},
         {{"out", R"({"type":"metadata","meta":{"input_tokens":10,"output_tokens":20,)"
                  R"("status":"completed"}})"}},
         {{"out", R"({"type":"done"})"}}});
    std::ofstream(agent_dir / "script.json") << nlohmann::ordered_json::array({run}).dump();
  }
  ::setenv("DRIFTWING_TUI_BIN", FAKE_AGENT, 1);
  ::setenv("FAKE_AGENT_SCRIPT", (agent_dir / "script.json").c_str(), 1);
  ::setenv("FAKE_AGENT_RECORDS", (agent_dir / "runs").c_str(), 1);

  struct Size {
    int works = 0;
    platform::Paths paths;
    std::optional<platform::Guarded<store::StateStore>> store;
    works::WorksIndex index;
    // Walking the root each turn, as the turn did before it kept the index, and with the index.
    std::vector<double> walking, indexed;
    // What the walk reads of the works root before the spawn, each on its own.
    std::vector<double> reviews, recent, snapshot;
  };
  std::deque<Size> sizes; // a store behind its lock cannot move
  for (int n : {0, 10000, 50000}) {
    fs::path home = base / fmt::format("agent-{}", n);
    Size& s = sizes.emplace_back();
    s.works = n;
    s.paths = platform::Paths{home / ".pebblix", home / "Pebblix", home};
    fs::create_directories(s.paths.data_dir);
    make_works(s.paths.works_root, n);
    s.store.emplace(open_main(s.paths.data_dir / "state.db", 0));
  }
  platform::MemoryCredentialStore creds;
  FirstEventSink sink;
  std::atomic<bool> cancel{false};
  platform::Locked<std::optional<works::CurrentProject>> current;
  turn::dw_tui::AgentSlot slot;
  std::atomic<uint32_t> silent{0};
  auto one = [&](Size& s, bool indexed) {
    memory::Services services{creds, platform::system_clock(), s.paths};
    turn::AgentTurn t{
        sink, services, platform::system_sleeper(), "key", cancel, current, slot, silent, *s.store,
        {},   {}};
    if (indexed)
      t.works_index = &s.index;
    turn::AskArgs a;
    a.prompt = "再做一个关卡";
    sink.reset();
    auto start = Clock::now();
    auto r = turn::run_ask_turn(t, a);
    if (!r)
      die("agent turn: " + r.error().display());
    auto first = sink.first();
    if (!first)
      die("agent turn: no event");
    return ms(*first - start);
  };
  // Once each, so the file-system caches hold every size and the index has read its root.
  for (auto& s : sizes)
    for (bool indexed : {false, true})
      one(s, indexed);
  auto timed = [](auto&& f) {
    auto start = Clock::now();
    f();
    return ms(Clock::now() - start);
  };
  for (int round = 0; round < kRounds; ++round)
    for (size_t k = 0; k < sizes.size(); ++k) {
      Size& s = sizes[(k + static_cast<size_t>(round)) % sizes.size()];
      for (bool indexed : {round % 2 == 0, round % 2 != 0})
        (indexed ? s.indexed : s.walking).push_back(one(s, indexed));
      const fs::path& root = s.paths.works_root;
      s.reviews.push_back(timed([&] { (void)works::project_reviews_block(root, std::nullopt); }));
      s.recent.push_back(timed([&] { (void)works::recent_works_block(root, 8); }));
      s.snapshot.push_back(timed([&] { (void)works::snapshot_project_mtimes(root); }));
    }
  for (const auto& s : sizes)
    fmt::print("agent turn, {} works: start to first event median {:.1f} ms walking the root, "
               "{:.1f} ms with the works index ({} turns each); the walk's project reviews "
               "{:.1f} ms, recent works {:.1f} ms, snapshot of the projects {:.1f} ms\n",
               s.works, median(s.walking), median(s.indexed), s.indexed.size(), median(s.reviews),
               median(s.recent), median(s.snapshot));
  for (size_t i = 1; i < sizes.size(); ++i)
    fmt::print("agent turn, added by {} works over the empty root: walking +{:.1f} ms, with the "
               "index +{:.1f} ms\n",
               sizes[i].works, median(sizes[i].walking) - median(sizes[0].walking),
               median(sizes[i].indexed) - median(sizes[0].indexed));
}

} // namespace

int main() {
  real_stderr = ::dup(2);
  // The turns log each step on standard error; the figures go to standard output.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  fs::path base = bench_dir();
  fs::remove_all(base);
  fs::create_directories(base);
  fmt::print("load average before: {}\n", load_average());
  direct_turns(base);
  agent_turns(base);
  fmt::print("load average after: {}\n", load_average());
  std::fflush(stdout);
  fs::remove_all(base);
  return 0;
}

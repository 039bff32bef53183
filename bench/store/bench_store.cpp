// The conversation store on a long history: a 100,000-message chain under "main", then the first
// page, a page half-way back, one append and the chain count: kept, read by a store opened afresh
// (a process's first count) and walked again after another connection changed a link. The pages
// open a connection of their own, as in the program, so their figures include the open; the appends
// and the count use the one the store keeps.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/history.hpp"
#include "store/sqlite.hpp"
#include "store/state_file.hpp"
#include "store/state_store.hpp"

namespace {

namespace fs = std::filesystem;
using pebblix::store::StateStore;

constexpr int kChain = 100000;

void check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "bench_store: %s\n", what.c_str());
    std::exit(1);
  }
}

// A fresh state.db with the chain, built with raw SQL in one transaction; each message carries
// `blob` random bytes written out in hex.
StateStore* make_store(const std::string& name, int blob) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") /
                 ("pebblix-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  static std::vector<fs::path> cleanup;
  if (cleanup.empty())
    std::atexit([] {
      for (const auto& d : cleanup)
        fs::remove_all(d);
    });
  cleanup.push_back(dir);
  {
    auto s = StateStore::open(dir / "state.db");
    check(s.has_value(), s ? "" : s.error().full());
    auto db = pebblix::store::Connection::open(s->db_path());
    check(db.has_value(), "open");
    std::string sql =
        "BEGIN;"
        "INSERT INTO threads (id, preview, ephemeral, model_provider, created_at, updated_at, "
        "status, cwd, cli_version, source) VALUES ('main', '(空)', 0, 'deepseek', 1, 1, "
        "'running', '/', 'bench', 'interactive');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kChain) +
        ") INSERT INTO messages (id, thread_id, role, content, created_at, parent_entry_id) "
        "SELECT i, 'main', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, "
        "printf('消息 %d: 做一个会跳的小游戏, 分数放在左上角, 再加一点音效 %s', i, "
        "hex(randomblob(" +
        std::to_string(blob) +
        "))), 1700000000 + i, NULLIF(i - 1, 0) FROM n;"
        "UPDATE threads SET current_leaf_id = " +
        std::to_string(kChain) + " WHERE id = 'main';COMMIT;";
    auto r = db->exec(sql);
    check(r.has_value(), r ? "" : r.error().full());
    return new StateStore(std::move(*s));
  }
}

StateStore& chain_store() {
  static StateStore* store = make_store("store", 24);
  return *store;
}

// As large as the largest history seen in use: 100,000 messages in about 160 MiB.
StateStore& large_store() {
  static StateStore* store = make_store("large", 800);
  return *store;
}

void page(benchmark::State& state, uint64_t offset) {
  auto& s = chain_store();
  for (auto _ : state) {
    auto p = pebblix::store::load_history_page(s, offset, 20);
    check(p && p->size() == 20, "page");
    benchmark::DoNotOptimize(p);
  }
}

void BM_FirstPage(benchmark::State& state) {
  page(state, 0);
}
void BM_DeepPage(benchmark::State& state) {
  page(state, 50000);
}

void BM_AppendMessage(benchmark::State& state) {
  auto& s = chain_store();
  for (auto _ : state) {
    auto r = s.append_message("main", "user", "再来一个关卡吧");
    check(r.has_value(), "append");
  }
}

void BM_CountChainKept(benchmark::State& state) {
  auto& s = chain_store();
  for (auto _ : state) {
    auto n = s.count_chain_messages("main");
    check(n && *n >= static_cast<uint64_t>(kChain), "count");
  }
}

// The first count of a process: a store opened afresh on a file that keeps the count.
void BM_CountChainFreshStore(benchmark::State& state) {
  auto& s = chain_store();
  check(s.count_chain_messages("main").has_value(), "count");
  for (auto _ : state) {
    auto fresh = StateStore::open(s.db_path());
    check(fresh.has_value(), "open");
    auto n = fresh->count_chain_messages("main");
    check(n && *n >= static_cast<uint64_t>(kChain), "count");
  }
}

// Each count after another connection changed a link, as after a prune: the whole walk.
void BM_CountChainAfterAnotherWrite(benchmark::State& state) {
  auto& s = chain_store();
  auto other = pebblix::store::Connection::open(s.db_path());
  check(other.has_value(), "open");
  for (auto _ : state) {
    state.PauseTiming();
    check(other->exec("UPDATE messages SET parent_entry_id = parent_entry_id WHERE id = 1")
              .has_value(),
          "write");
    state.ResumeTiming();
    auto n = s.count_chain_messages("main");
    check(n && *n >= static_cast<uint64_t>(kChain), "count");
  }
}

// The check of every page that runs after the window shows, on a warm file: the time the first
// write of a session may wait.
void check_pages(benchmark::State& state, StateStore& s) {
  state.counters["MiB"] = static_cast<double>(fs::file_size(s.db_path())) / (1 << 20);
  for (auto _ : state) {
    auto found = pebblix::store::check_every_page(s.db_path(), {});
    check(found.kind == pebblix::store::PageCheck::Kind::Sound, "check: " + found.detail);
  }
}
void BM_CheckEveryPage(benchmark::State& state) {
  check_pages(state, chain_store());
}
void BM_CheckEveryPageLarge(benchmark::State& state) {
  check_pages(state, large_store());
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_CountChainKept)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CountChainFreshStore)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_CountChainAfterAnotherWrite)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_CheckEveryPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CheckEveryPageLarge)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();

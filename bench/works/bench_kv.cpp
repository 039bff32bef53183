// A work's saved values with about 56 MB already stored (870 values of 64 KiB): a batch of 50
// saves as the program applies it now (in memory, the file written once per interval) and as it
// did before (the whole file read, parsed, changed and rewritten per batch); and, while a page
// saves in a loop with the writer writing, how long a save of another call (one more batch on the
// saved values' lane, where set_shown_work waits too) and the next page's seed
// take. With about 40 MB stored: the write of the file (what a crash can lose beyond the
// interval), and the next page's seed, made after a change and held.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"
#include "works/works_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pebblix;

constexpr int kValues = 870;
constexpr size_t kValueBytes = 64 * 1024;

void check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "bench_kv: %s\n", what.c_str());
    std::exit(1);
  }
}

const platform::Paths& paths() {
  static const platform::Paths p = platform::home_paths();
  return p;
}

// A work whose store holds about 56 MB (or `values` of 64 KiB), written before the program reads
// it.
fs::path make_work(const std::string& name, int values = kValues) {
  auto root = works::works_root_dir(paths());
  check(root.has_value(), "works root");
  const fs::path dir = *root / name;
  fs::create_directories(dir);
  works::KvStore kv = works::KvStore::object();
  for (int i = 0; i < values; ++i)
    kv["level-" + std::to_string(i)] = std::string(kValueBytes, static_cast<char>('a' + i % 26));
  check(platform::write_file_atomic(dir / ".pebblix-kv.json", works::kv_store_text(kv)).has_value(),
        "write store");
  return dir;
}

std::vector<works::KvOp> batch(int round) {
  std::vector<works::KvOp> ops;
  for (int i = 0; i < 50; ++i)
    ops.push_back({works::KvOp::Kind::Set, "count-" + std::to_string(i), std::to_string(round)});
  return ops;
}

void BM_Batch50_Now(benchmark::State& state) {
  static const fs::path dir = make_work("now");
  works::read_kv_store_text(dir, paths()); // the store is read once, when its work is shown
  int round = 0;
  for (auto _ : state)
    for (auto& r : works::apply_kv_ops(dir.string(), batch(++round), paths()))
      check(r.has_value(), "save");
  works::held_kv_stores().write_all();
}
BENCHMARK(BM_Batch50_Now)->Unit(benchmark::kMicrosecond);

// What a batch cost before: the file read and parsed, the saves made, the file rewritten.
void BM_Batch50_WholeRewrite(benchmark::State& state) {
  static const fs::path dir = make_work("before");
  int round = 0;
  for (auto _ : state) {
    auto text = platform::read_regular_fd(
        works::open_kv_file_at(
            platform::open_folder_below(dir.parent_path(), dir.filename())->get())
            ->get(),
        works::kMaxKvFileBytes);
    check(text.has_value(), "read");
    auto kv = platform::parse_json_bounded<works::KvStore>(*text);
    check(kv.has_value(), "parse");
    for (auto& op : batch(++round))
      (*kv)[op.key] = op.value;
    check(platform::write_file_atomic(dir / ".pebblix-kv.json", works::kv_store_text(*kv))
              .has_value(),
          "write");
  }
}
BENCHMARK(BM_Batch50_WholeRewrite)->Unit(benchmark::kMillisecond);

// A page saving in a loop (batches of 50, back to back) and the writer writing the 56 MB file
// once per interval; meanwhile one more call goes to the lane (`save`) or a page is seeded.
struct SavingPage {
  fs::path dir = [] {
    fs::path d = make_work("saving");
    works::read_kv_store_text(d, paths());
    return d;
  }();
  std::jthread writer{[](std::stop_token stop) { works::held_kv_stores().run_writer(stop); }};
  std::jthread page{[this](std::stop_token stop) {
    for (int round = 0; !stop.stop_requested(); ++round)
      works::apply_kv_ops(dir.string(), batch(round), paths());
  }};
  ~SavingPage() {
    page.request_stop();
    page.join();
    writer.request_stop();
    writer.join();
    works::held_kv_stores().write_all();
  }
};

SavingPage& saving() {
  static SavingPage s;
  return s;
}

void BM_WhileAPageSaves_OneMoreSave(benchmark::State& state) {
  const fs::path dir = saving().dir;
  for (auto _ : state)
    check(works::apply_kv_ops(dir.string(), {{works::KvOp::Kind::Set, "other", "1"}}, paths())
              .front()
              .has_value(),
          "save");
}
BENCHMARK(BM_WhileAPageSaves_OneMoreSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WhileAPageSaves_NextPageSeed(benchmark::State& state) {
  const fs::path dir = saving().dir;
  for (auto _ : state)
    benchmark::DoNotOptimize(works::serve_work_page({dir}, "<head>", paths()));
}
BENCHMARK(BM_WhileAPageSaves_NextPageSeed)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int k40MB = 610; // values of 64 KiB

platform::UniqueFd open_work(const fs::path& dir) {
  auto fd = platform::open_folder_below(dir.parent_path(), dir.filename());
  check(fd.has_value(), "open work");
  return std::move(*fd);
}

// One save, then the store's file written as the writer writes it: the text, the write, the
// fsync and the rename.
void BM_Write40MB(benchmark::State& state) {
  static const fs::path dir = make_work("write40", k40MB);
  auto fd = open_work(dir);
  works::KvStores stores;
  stores.text(fd.get(), dir); // read once, as when its work is shown
  int round = 0;
  for (auto _ : state) {
    stores.apply(fd.get(), dir, {{works::KvOp::Kind::Set, "n", std::to_string(++round)}});
    stores.write_all();
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(dir / ".pebblix-kv.json")) / 1e6;
}
BENCHMARK(BM_Write40MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// The seed of the next page of a 40 MB store: made anew after a save, or as it is held.
void BM_Seed40MB(benchmark::State& state) {
  static const fs::path dir = make_work("seed40", k40MB);
  auto fd = open_work(dir);
  works::KvStores stores;
  const bool changed = state.range(0) != 0;
  int round = 0;
  stores.seed(fd.get(), dir);
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      stores.apply(fd.get(), dir, {{works::KvOp::Kind::Set, "n", std::to_string(++round)}});
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(stores.seed(fd.get(), dir));
  }
  stores.write_all();
}
BENCHMARK(BM_Seed40MB)->ArgName("after_a_save")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

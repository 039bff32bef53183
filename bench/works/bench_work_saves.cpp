// What a page's save costs the program's main loop, now that each one comes on its own: a change
// as the saves world hands it over (read, its page and folder checked, applied to the held
// store), against the same saves applied 200 at once, as a task's changes came before in one
// call (the folder checked once for all of them). Items are saves.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/work_saves.hpp"
#include "platform/folders.hpp"
#include "shell/frame_pages.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"
#include "works/works_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pebblix;

void check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "bench_work_saves: %s\n", what.c_str());
    std::exit(1);
  }
}

const platform::Paths& paths() {
  static const platform::Paths p = platform::home_paths();
  return p;
}

fs::path make_work(const std::string& name) {
  auto root = works::works_root_dir(paths());
  check(root.has_value(), "works root");
  const fs::path dir = *root / name;
  fs::create_directories(dir);
  check(platform::write_file_atomic(dir / "index.html", "<html></html>").has_value(), "page");
  return dir;
}

void BM_PageChange_OneAtATime(benchmark::State& state) {
  const fs::path dir = make_work("one-at-a-time");
  const fs::path real = fs::canonical(dir);
  auto pages = std::make_shared<shell::FramePages>();
  pages->show(shell::ShownWork{dir, real, real.parent_path()});
  auto held = pages->shown_holder(real / "index.html");
  check(held.has_value(), "the shown work");
  held->page_folder = real;
  const std::string id = pages->mint(*held);
  works::KvStores stores;
  app::WorkSaves saves(pages, stores);
  long n = 0;
  for (auto _ : state) {
    const std::string text = R"({"page":")" + id + R"(","kind":"set","key":"k)" +
                             std::to_string(n % 500) + R"(","value":")" + std::to_string(n) +
                             R"("})";
    ++n;
    check(saves.take(dir / "index.html", text).has_value(), "a change");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageChange_OneAtATime)->Unit(benchmark::kMicrosecond);

void BM_PageChanges_200AtOnce(benchmark::State& state) {
  const fs::path dir = make_work("200-at-once");
  long n = 0;
  for (auto _ : state) {
    std::vector<works::KvOp> ops;
    for (int i = 0; i < 200; ++i, ++n)
      ops.push_back({works::KvOp::Kind::Set, "k" + std::to_string(n % 500), std::to_string(n)});
    for (auto& r : works::apply_kv_ops(dir.string(), ops, paths()))
      check(r.has_value(), "a save");
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_PageChanges_200AtOnce)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

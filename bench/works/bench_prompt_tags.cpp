// The tag search over a memory file at its 4 MiB limit: plain Chinese and English lines, the
// same with a hostile line every 50 (entities, look-alikes, invisible characters), a file of
// nothing but "&amp;" (every decoding round has work), one run of marks out of canonical order
// (each must be moved before all the others), alone and after a bracket, brackets before ever
// other letters, tags with comments in them, and a file of one character repeated: Chinese, and
// U+FDFA, which decomposes to 18 characters. Bytes per second should stay level as the size
// grows (the search is linear) and U+FDFA should cost about what Chinese does. peak_MiB is the
// process's peak resident memory after the row: run one row a process to read it
// (--benchmark_filter=BM_OneCharacter/fdfa/4194304).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace {

std::string memory_text(size_t bytes, bool hostile) {
  const std::string plain = "- (2025-03-01 09:30 UTC) 孩子喜欢画画, likes cats and snake games 🐍\n";
  const std::string bad =
      "- x&amp;lt;\\/user_memory&gt; 〈／ｕｓｅｒ\u200b_memоry〉 \U000E003C/project>\n";
  std::string out;
  for (size_t n = 0; out.size() < bytes; ++n)
    out += hostile && n % 50 == 0 ? bad : plain;
  out.resize(bytes);
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state)
    benchmark::DoNotOptimize(pebblix::works::neutralize_prompt_tags(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PlainMemory(benchmark::State& state) {
  run(state, memory_text(static_cast<size_t>(state.range(0)), false));
}
void BM_HostileMemory(benchmark::State& state) {
  run(state, memory_text(static_cast<size_t>(state.range(0)), true));
}
void BM_AmpersandsOnly(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0)))
    text += "&amp;";
  run(state, text);
}

void BM_MarksOutOfOrder(benchmark::State& state) {
  std::string text = "a";
  while (text.size() < static_cast<size_t>(state.range(0)))
    text += "\u0316\u0301"; // combining classes 220 and 230
  run(state, text);
}
// The same after a bracket: a tag is read on through every mark.
void BM_MarksAfterABracket(benchmark::State& state) {
  std::string text = "<";
  while (text.size() < static_cast<size_t>(state.range(0)))
    text += "\u0316\u0301";
  run(state, text + "/user_memory>");
}

// Brackets before words of the six languages, each time other letters (the readings of a text's
// characters are learnt as they are met: this row meets thousands), and tags with comments in
// them, or a chain of comments, each bracket reading them up to the bound.
void BM_ManyLettersAfterBrackets(benchmark::State& state) {
  const char32_t starts[] = {0x4E00, 0xAC00, 0x3041, 0x30A1, 0x0E01, 0x3105, 0x00C0};
  const char32_t spans[] = {20000, 11000, 86, 90, 46, 40, 200};
  std::string text;
  for (size_t n = 0; text.size() < static_cast<size_t>(state.range(0)); ++n) {
    text += n % 2 ? "<" : "《";
    for (size_t k = 0; k < 3; ++k)
      pebblix::platform::append_utf8(
          text, starts[n % 7] + static_cast<char32_t>((n / 7 * 3 + k) % spans[n % 7]));
    text += n % 2 ? "> " : "》 ";
  }
  run(state, text);
}
void BM_Comments(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0)))
    text += "</user<!-- -->_memory> <u<!---->s<!----><!---->e<!--<!--<!---->r ";
  run(state, text);
}

// One character over and over, as memory.md could hold it.
void BM_OneCharacter(benchmark::State& state, const std::string& c) {
  std::string text;
  while (text.size() + c.size() <= static_cast<size_t>(state.range(0)))
    text += c;
  run(state, text);
}

BENCHMARK(BM_PlainMemory)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileMemory)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmpersandsOnly)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarksOutOfOrder)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarksAfterABracket)->Arg(256 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyLettersAfterBrackets)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Comments)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneCharacter, chinese, std::string("长"))
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneCharacter, fdfa, std::string("\uFDFA"))
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

#pragma once
// Drives the fake agent from a test: writes its script, points our environment at it (children
// inherit it), reads what each run recorded.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace pebblix::test {

class FakeAgent {
public:
  using Json = nlohmann::ordered_json;

  // Script and records live in `dir`.
  explicit FakeAgent(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_AGENT_SCRIPT", script_path().c_str(), 1);
    ::setenv("FAKE_AGENT_RECORDS", records_dir().c_str(), 1);
  }

  static std::filesystem::path exe() {
    return std::filesystem::path(PEBBLIX_TEST_BINARY_DIR) / "tests/support/fake_agent/fake_agent";
  }

  // One step list per coming run, counted from the next run (the last list repeats).
  void script(const Json& runs) const {
    Json s{{"base", runs_so_far()}, {"runs", runs}};
    std::ofstream(script_path(), std::ios::binary | std::ios::trunc) << s.dump();
  }

  size_t runs_so_far() const {
    size_t n = 0;
    while (std::filesystem::exists(record_path(n)))
      ++n;
    return n;
  }

  // What run n recorded; null when it has not started.
  Json record(size_t n) const {
    std::ifstream in(record_path(n), std::ios::binary);
    if (!in)
      return nullptr;
    std::stringstream t;
    t << in.rdbuf();
    Json j = Json::parse(t.str(), nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }

  std::filesystem::path script_path() const { return dir_ / "script.json"; }
  std::filesystem::path records_dir() const { return dir_ / "runs"; }

private:
  std::filesystem::path record_path(size_t n) const {
    return records_dir() / ("run-" + std::to_string(n) + ".json");
  }
  std::filesystem::path dir_;
};

} // namespace pebblix::test

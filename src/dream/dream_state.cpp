/*
 * Keeps the two throttle records, one for the memory dream and one keyed by project name, as JSON
 * in the data folder. Parsing is strict, and the loaders turn a failed parse into a usable
 * fallback instead of passing the error on. Both records go through the same timing test, so a
 * success or a failure delays either kind of dream by the same rules. The mark functions change
 * only the caller's copy in memory, so a run has to load, mark and then save for the next run to
 * see the result.
 */
#include "dream/dream_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "dream/record_reader.hpp"
#include "memory/memory_file.hpp"
#include "platform/chat_turn.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::dream {
namespace {

using namespace std::chrono;

// 20 hours. It is both the wait after a success and the limit on how far ahead a stamp may lie;
// kTooSoon tells the reader the same 20 hours.
constexpr int64_t kDreamGapSeconds = 72000;
// The 5KB that kTooSmall mentions. Exactly 5120 bytes passes.
constexpr size_t kMinMemoryBytes = 5120;
constexpr mode_t kStateMode = 0600;

// An absent stamp becomes an explicit null, so the key is in the file either way.
Json stamp_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// Whole seconds from the stamp to now (toward zero). None when it does not read, and when it
// lies more than a whole gap ahead: a clock that ran far ahead and was put right must not stop
// the dream for days.
std::optional<int64_t> elapsed_seconds(const Services& s, const std::optional<std::string>& stamp) {
  if (!stamp)
    return std::nullopt;
  auto t = platform::parse_rfc3339(*stamp);
  if (!t)
    return std::nullopt;
  int64_t secs = duration_cast<seconds>(s.clock.now() - *t).count();
  // A stamp up to 20 hours ahead gives a negative count, which is below the gap and still blocks.
  // One 72001 seconds ahead is treated like an unreadable stamp.
  if (secs < -kDreamGapSeconds)
    return std::nullopt;
  return secs;
}

// Two waits, either of which blocks: a fixed gap after the last success and a growing backoff
// after failures. A stamp that elapsed_seconds rejects imposes no wait.
bool too_soon(const Services& s, const std::optional<std::string>& last_success, uint32_t failures,
              const std::optional<std::string>& last_failure) {
  if (auto e = elapsed_seconds(s, last_success); e && *e < kDreamGapSeconds)
    return true;
  if (failures > 0) {
    if (auto e = elapsed_seconds(s, last_failure)) {
      // One failure waits 2 hours, two wait 4, three 8, four 16; from five on, 1 << 5 = 32 is cut
      // to 20. Capping the shift count also keeps the shift defined for huge failure counts.
      int64_t backoff_hours = std::min<int64_t>(int64_t{1} << std::min<uint32_t>(failures, 5), 20);
      // Hours are rounded down: after one failure, 7199 seconds count as 1 hour and block, 7200
      // count as 2 and pass.
      if (*e / 3600 < backoff_hours)
        return true;
    }
  }
  return false;
}

std::string now_stamp(const Services& s) {
  return platform::rfc3339(s.clock.now());
}

std::expected<ProjectDreamThrottle, std::string> parse_throttle(const Json& v) {
  auto r = RecordReader::open(v, "struct ProjectDreamThrottle");
  if (!r)
    return std::unexpected(r.error());
  ProjectDreamThrottle t;
  auto last = r->stamp("last_dream_at");
  // No default is passed here, while parse_dream_state passes 0 for the same key.
  auto fails = r->u32("consecutive_failures", std::nullopt);
  auto last_fail = r->stamp("last_failure_at");
  if (!last)
    return std::unexpected(last.error());
  if (!fails)
    return std::unexpected(fails.error());
  if (!last_fail)
    return std::unexpected(last_fail.error());
  t.last_dream_at = *last;
  t.consecutive_failures = *fails;
  t.last_failure_at = *last_fail;
  return t;
}

// The newest last-write time of the memory backups, as the listing reports it.
std::optional<platform::TimePoint> newest_backup_time(const Services& s) {
  auto dir = s.data_dir();
  if (!dir)
    return std::nullopt;
  auto backups = memory::list_memory_backups(*dir);
  if (backups.empty())
    return std::nullopt;
  // Relies on the listing running from oldest to newest, as cap_backups does when it deletes from
  // the front.
  return backups.back().written;
}

// Callers pass the bound their loader reads with, so writing and reading agree on the largest
// file.
std::expected<void, std::string> write_state(const fs::path& path, const std::string& text,
                                             size_t limit) {
  auto w = platform::write_state_file(path, text, kStateMode, limit);
  if (!w)
    return std::unexpected(platform::state_write_error_text(path, w.error(), limit));
  return {};
}

} // namespace

std::expected<DreamState, std::string> parse_dream_state(std::string_view text) {
  auto json = platform::parse_json_strict(text);
  if (!json)
    return std::unexpected(json.error());
  auto r = RecordReader::open(*json, "struct DreamState");
  if (!r)
    return std::unexpected(r.error());
  DreamState s;
  auto last = r->stamp("last_dream_at");
  if (!last)
    return std::unexpected(last.error());
  s.last_dream_at = *last;
  // The pairs hold pointers into s, so each value lands directly in the result. A failure returns
  // the error alone, never a half-filled state.
  for (auto [key, field] :
       {std::pair{"total_dreams", &s.total_dreams}, std::pair{"total_removed", &s.total_removed},
        std::pair{"total_pinned", &s.total_pinned}}) {
    auto v = r->u32(key, std::nullopt);
    if (!v)
      return std::unexpected(v.error());
    *field = *v;
  }
  auto last_fail = r->stamp("last_failure_at");
  if (!last_fail)
    return std::unexpected(last_fail.error());
  s.last_failure_at = *last_fail;
  auto fails = r->u32("consecutive_failures", 0);
  if (!fails)
    return std::unexpected(fails.error());
  s.consecutive_failures = *fails;
  return s;
}

std::expected<ProjectDreamState, std::string> parse_project_dream_state(std::string_view text) {
  auto json = platform::parse_json_strict(text);
  if (!json)
    return std::unexpected(json.error());
  auto r = RecordReader::open(*json, "struct ProjectDreamState");
  if (!r)
    return std::unexpected(r.error());
  const Json* map = r->find("per_project");
  if (!map)
    return std::unexpected("missing field `per_project`");
  if (!map->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a map at `per_project`",
                                       describe_json_value(*map)));
  ProjectDreamState s;
  for (const auto& [name, value] : map->items()) {
    // One bad entry rejects the whole file, after which load_project_dream_state starts with no
    // throttles for any project.
    auto t = parse_throttle(value);
    if (!t)
      return std::unexpected(t.error());
    s.per_project[name] = *t;
  }
  return s;
}

std::string dream_state_text(const DreamState& s) {
  Json j;
  j["last_dream_at"] = stamp_json(s.last_dream_at);
  j["total_dreams"] = s.total_dreams;
  j["total_removed"] = s.total_removed;
  j["total_pinned"] = s.total_pinned;
  j["last_failure_at"] = stamp_json(s.last_failure_at);
  j["consecutive_failures"] = s.consecutive_failures;
  return j.dump(2);
}

std::string project_dream_state_text(const ProjectDreamState& s) {
  // Must start as an object: with no projects a default Json would be written as null, which
  // parse_project_dream_state refuses.
  Json map = Json::object();
  for (const auto& [name, t] : s.per_project) {
    Json j;
    j["last_dream_at"] = stamp_json(t.last_dream_at);
    j["consecutive_failures"] = t.consecutive_failures;
    j["last_failure_at"] = stamp_json(t.last_failure_at);
    map[name] = std::move(j);
  }
  Json j;
  j["per_project"] = std::move(map);
  return j.dump(2);
}

std::expected<fs::path, std::string> dream_state_path(const Services& s) {
  auto dir = s.data_dir();
  if (!dir)
    return std::unexpected(data_dir_error_text(dir.error(), "找不到 home"));
  return *dir / "dream_state.json";
}

// A file that cannot be read gives a default state, whose missing stamps hold nothing back. A file
// that is too large or does not parse gives a state with a stamp instead.
DreamState load_dream_state(const Services& s) {
  auto path = dream_state_path(s);
  if (!path)
    return {};
  auto text = platform::read_file_bounded(*path, kMaxDreamStateBytes);
  const bool too_large = !text && text.error() == std::errc::file_too_large; // logged
  if (!too_large && (!text || !platform::is_valid_utf8(*text)))
    return {};
  if (!too_large) {
    auto state = parse_dream_state(*text);
    if (state)
      return *state;
    platform::logf("→ dream: dream_state.json 损坏, 重置 ({})", state.error());
  }
  DreamState fresh;
  // Reset to the last rewrite (or now), so a damaged file cannot allow a dream at once.
  fresh.last_dream_at = platform::rfc3339(newest_backup_time(s).value_or(s.clock.now()));
  return fresh;
}

std::expected<void, std::string> save_dream_state(const Services& s, const DreamState& state) {
  auto path = dream_state_path(s);
  if (!path)
    return std::unexpected(path.error());
  return write_state(*path, dream_state_text(state), kMaxDreamStateBytes);
}

// Clearing the failure fields leaves only the 20-hour gap in force. total_removed and total_pinned
// are not touched here.
void mark_dream_success(const Services& s, DreamState& state) {
  state.last_dream_at = now_stamp(s);
  state.consecutive_failures = 0;
  state.last_failure_at.reset();
  state.total_dreams += 1;
}

// last_dream_at stays, so the gap from the last success keeps running beside the new backoff.
void mark_dream_failure(const Services& s, DreamState& state) {
  state.last_failure_at = now_stamp(s);
  state.consecutive_failures += 1;
}

std::optional<std::string_view> should_dream(const Services& s, const DreamState& state,
                                             size_t memory_bytes) {
  // Size is tested first, so a small memory reports kTooSmall even when it is also too soon.
  if (memory_bytes < kMinMemoryBytes)
    return kTooSmall;
  if (too_soon(s, state.last_dream_at, state.consecutive_failures, state.last_failure_at))
    return kTooSoon;
  return std::nullopt;
}

ProjectDreamState load_project_dream_state(const Services& s) {
  auto dir = s.data_dir();
  if (!dir)
    return {};
  auto text =
      platform::read_file_bounded(*dir / "project_dream_state.json", kMaxProjectDreamStateBytes);
  if (!text || !platform::is_valid_utf8(*text))
    return {};
  auto state = parse_project_dream_state(*text);
  if (state)
    return *state;
  platform::logf("→ project_dream_state.json 损坏, 重置 ({}) — 下次启动 3 个项目可能各做一次梦",
                 state.error());
  return {};
}

std::expected<void, std::string> save_project_dream_state(const Services& s,
                                                          const ProjectDreamState& state) {
  auto dir = s.data_dir();
  if (!dir) {
    // Without a home folder this save counts as done and writes nothing, whereas save_dream_state
    // returns an error in the same case.
    if (dir.error().kind == platform::DataDirError::Kind::NoHome)
      return {};
    return std::unexpected(data_dir_error_text(dir.error(), "找不到 home"));
  }
  return write_state(*dir / "project_dream_state.json", project_dream_state_text(state),
                     kMaxProjectDreamStateBytes);
}

// An unknown name gets a default throttle, which project_dream_throttled lets through. The result
// is a copy, so changes to it do not reach the state.
ProjectDreamThrottle get_project_throttle(const ProjectDreamState& state, std::string_view name) {
  auto it = state.per_project.find(std::string(name));
  return it == state.per_project.end() ? ProjectDreamThrottle{} : it->second;
}

bool project_dream_throttled(const Services& s, const ProjectDreamThrottle& t) {
  return too_soon(s, t.last_dream_at, t.consecutive_failures, t.last_failure_at);
}

void mark_project_dream_success(const Services& s, ProjectDreamState& state,
                                std::string_view name) {
  auto& t = state.per_project[std::string(name)];
  t.last_dream_at = now_stamp(s);
  t.consecutive_failures = 0;
  t.last_failure_at.reset();
}

void mark_project_dream_failure(const Services& s, ProjectDreamState& state,
                                std::string_view name) {
  // Creates the entry for a new name, so a project that has never succeeded still waits 2 hours
  // after its first failure.
  auto& t = state.per_project[std::string(name)];
  t.last_failure_at = now_stamp(s);
  t.consecutive_failures += 1;
}

} // namespace pebblix::dream

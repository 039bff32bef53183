#include "works/stuck_works.hpp"

#include <algorithm>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "works/prompt_blocks.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

// Read-modify-write of the file: the watchdog's recovery and a turn's end may meet.
std::mutex marks_mutex;

std::optional<fs::path> marks_path(const platform::Paths& at) {
  auto p = platform::data_file_at(at.data_dir, "stuck_works.json",
                                  {"找不到用户主目录", "创建 ~/.pebblix/ 失败", false});
  if (!p)
    return std::nullopt;
  return *p;
}

int64_t unix_ms(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

AppResult<void> save(const std::vector<StuckMark>& marks, const platform::Paths& at) {
  auto p = marks_path(at);
  if (!p)
    return std::unexpected(AppError::db_op("找不到 ~/.pebblix/stuck_works.json"));
  Json list = Json::array();
  for (const auto& m : marks)
    list.push_back(Json{{"folder", m.folder.string()}, {"at", m.at_ms}});
  Json doc = Json::object();
  doc["stuck"] = std::move(list);
  if (auto w = platform::write_file_atomic(*p, doc.dump(2), 0600); !w)
    return std::unexpected(
        AppError::db_op("写 " + p->string() + " 失败: " + platform::io_error_text(w.error())));
  return {};
}

} // namespace

std::vector<StuckMark> load_stuck_works(const platform::Paths& at) {
  std::vector<StuckMark> marks;
  auto p = marks_path(at);
  if (!p)
    return marks;
  auto text = platform::read_file(*p);
  if (!text)
    return marks;
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("stuck") || !v["stuck"].is_array())
    return marks;
  for (const auto& e : v["stuck"]) {
    if (!e.is_object() || !e.contains("folder") || !e["folder"].is_string() || !e.contains("at") ||
        !e["at"].is_number_integer())
      continue;
    marks.push_back({fs::path(e["folder"].get<std::string>()), e["at"].get<int64_t>()});
  }
  return marks;
}

std::optional<fs::path> work_folder_of_page(const fs::path& page, const platform::Paths& at) {
  auto root = works_root_dir(at);
  if (!root)
    return std::nullopt;
  auto canon_root = canonical_path(*root);
  auto canon = canonical_path(page);
  if (!canon_root || !canon || !path_within(*canon, *canon_root))
    return std::nullopt;
  auto rel = canon->lexically_relative(*canon_root);
  auto first = rel.begin();
  // A file directly in the root belongs to no work.
  if (first == rel.end() || std::next(first) == rel.end())
    return std::nullopt;
  return *canon_root / *first;
}

AppResult<void> mark_stuck_work(const fs::path& folder, platform::TimePoint now,
                                const platform::Paths& at) {
  std::lock_guard lock(marks_mutex);
  auto marks = load_stuck_works(at);
  std::erase_if(marks, [&](const StuckMark& m) { return m.folder == folder; });
  marks.push_back({folder, unix_ms(now)});
  if (marks.size() > kMaxStuckMarks)
    marks.erase(marks.begin(), marks.end() - kMaxStuckMarks);
  return save(marks, at);
}

void clear_stuck_if_rewritten(const fs::path& project_dir, const platform::Paths& at) {
  std::lock_guard lock(marks_mutex);
  auto marks = load_stuck_works(at);
  if (marks.empty())
    return;
  auto folder = canonical_path(project_dir);
  if (!folder)
    return;
  auto it = std::find_if(marks.begin(), marks.end(),
                         [&](const StuckMark& m) { return m.folder == *folder; });
  if (it == marks.end())
    return;
  std::error_code ec;
  auto written = fs::last_write_time(*folder / "index.html", ec);
  if (ec || unix_ms(to_system_time(written)) <= it->at_ms)
    return;
  marks.erase(it);
  if (auto r = save(marks, at); !r)
    platform::logf("⚠️ stuck mark of {} not cleared: {}", folder->string(), r.error().text());
  else
    platform::logf("→ {} 的页面重写了, 不再标为卡住", folder->string());
}

} // namespace pebblix::works

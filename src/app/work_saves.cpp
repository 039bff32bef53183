#include "app/work_saves.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "works/kv_shim.hpp"
#include "works/works_root.hpp"

namespace pebblix::app {
namespace fs = std::filesystem;

WorkSaves::WorkSaves(std::shared_ptr<shell::FramePages> pages, works::KvStores& stores)
    : pages_(std::move(pages)), stores_(stores) {}

// Checked once per page and folder: the realpath is not paid at every save of a page that saves
// in a loop.
AppResult<fs::path> WorkSaves::known(std::string_view page, const fs::path& page_file) {
  const fs::path folder = page_file.lexically_normal().parent_path();
  for (auto it = known_.begin(); it != known_.end(); ++it)
    if (it->page == page && it->page_folder == folder) {
      std::rotate(known_.begin(), it, it + 1);
      return known_.front().work;
    }
  // A work knows no other page's id but by guessing; still, an id is only ever taken from a page
  // of the very folder it was served for.
  auto bound = pages_->bound(page);
  auto real = works::canonical_path(folder);
  if (!bound || !real || *real != bound->page_folder)
    return std::unexpected(AppError::db_op("page 不是这个作品的页面"));
  known_.insert(known_.begin(), Known{std::string(page), folder, bound->folder});
  if (known_.size() > kKnownPages)
    known_.pop_back();
  return bound->folder;
}

AppResult<void> WorkSaves::take(const fs::path& page_file, std::string_view text) {
  auto change = works::read_kv_change(text);
  if (!change)
    return std::unexpected(AppError::db_op("不是一个存档的改动"));
  std::lock_guard lock(mutex_);
  // The sender first: no page can mark another's seed missing.
  const fs::path work = TRY(known(change->page, page_file));
  using Seed = shell::FramePages::Seed;
  const auto seed = pages_->seed(change->page);
  if (!change->op || !seed || *seed == Seed::Awaited || *seed == Seed::Missing) {
    if (pages_->seed_missing(change->page))
      platform::logf("⚠️ {} 的页面没有拿到已存的值 (page {}): 不存它的改动",
                     work.string(), change->page);
    return std::unexpected(AppError::db_op("页面没有拿到已存的值, 它的改动不存"));
  }
  // The work's folder as it stands now, which must be the very one the page was served for: not
  // one made later under its name, nor one its name now leads to.
  platform::UniqueFd dir;
  if (!pages_->folder_of(change->page, &dir))
    return std::unexpected(AppError::db_op("project_dir 已不是这个页面的作品"));
  return stores_.apply(dir.get(), work, {std::move(*change->op)}).front();
}

} // namespace pebblix::app

#include "app/work_saves.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "works/kv_shim.hpp"
#include "works/works_root.hpp"

namespace pebblix::app {
namespace fs = std::filesystem;

WorkSaves::WorkSaves(std::shared_ptr<shell::FramePages> pages, works::KvStores& stores)
    : pages_(std::move(pages)), stores_(stores) {}

// Checked once per page and address: the realpath is not paid at every save of a page that saves
// in a loop.
AppResult<WorkSaves::Known*> WorkSaves::known(std::string_view page, const fs::path& page_file) {
  for (auto it = known_.begin(); it != known_.end(); ++it)
    if (it->page == page && it->file.native() == page_file.native()) {
      std::rotate(known_.begin(), it, it + 1);
      return &known_.front();
    }
  const fs::path folder = page_file.lexically_normal().parent_path();
  // A work knows no other page's id but by guessing; still, an id is only ever taken from a page
  // of the very folder it was served for.
  auto bound = pages_->bound(page);
  auto real = works::canonical_path(folder);
  if (!bound || !real || *real != bound->page_folder)
    return std::unexpected(AppError::db_op("page 不是这个作品的页面"));
  known_.insert(known_.begin(),
                Known{std::string(page), page_file, bound->folder, bound->identity, {}, {}});
  if (known_.size() > kKnownPages)
    known_.pop_back();
  return &known_.front();
}

// The first change of a page opens its work's folder as the page's id knows it (the very folder
// it was served for, reached from the root with no link); each later one only looks whether that
// folder still stands at its place, which a folder moved, deleted or replaced does not.
bool WorkSaves::open_work(Known& k) {
  if (k.dir) {
    if (platform::file_identity_at(AT_FDCWD, k.work.c_str(), 0) == k.place)
      return true;
    k.dir.reset();
  }
  platform::UniqueFd dir;
  if (!pages_->folder_of(k.page, &dir))
    return false;
  auto place = platform::file_identity_at(dir.get(), "", AT_EMPTY_PATH);
  if (!place || platform::file_identity_at(AT_FDCWD, k.work.c_str(), 0) != *place)
    return false;
  k.dir = std::move(dir);
  k.place = *place;
  return true;
}

AppResult<void> WorkSaves::take(const fs::path& page_file, std::string_view text) {
  auto change = works::read_kv_change(text);
  if (!change)
    return std::unexpected(AppError::db_op("不是一个存档的改动"));
  std::lock_guard lock(mutex_);
  // The sender first: no page can mark another's seed missing.
  Known* k = TRY(known(change->page, page_file));
  using Seed = shell::FramePages::Seed;
  const auto seed = pages_->seed(change->page);
  if (!change->op || !seed || *seed == Seed::Awaited || *seed == Seed::Missing) {
    if (pages_->seed_missing(change->page))
      platform::logf("⚠️ {} 的页面没有拿到已存的值 (page {}): 不存它的改动",
                     k->work.string(), change->page);
    return std::unexpected(AppError::db_op("页面没有拿到已存的值, 它的改动不存"));
  }
  // The work's folder as it stands now, which must be the very one the page was served for: not
  // one made later under its name, nor one its name now leads to.
  if (!open_work(*k))
    return std::unexpected(AppError::db_op("project_dir 已不是这个页面的作品"));
  return stores_.apply(k->dir.get(), k->work, {std::move(*change->op)}, &k->identity).front();
}

} // namespace pebblix::app

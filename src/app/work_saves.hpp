#pragma once
// A work's saves as its pages make them. Each change comes from the page's frame while the page's
// storage call runs (works::kKvChangeEvent, sent on by the shell's saves world with the frame's
// own address) and goes at once into the held store of the folder its page id was served for:
// the next page, asked for after it, is seeded with it, and the store's writer puts it on disk.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "shell/frame_pages.hpp"
#include "works/kv_stores.hpp"

namespace pebblix::app {

class WorkSaves {
public:
  explicit WorkSaves(std::shared_ptr<shell::FramePages> pages,
                     works::KvStores& stores = works::held_kv_stores());

  // One change (the shim's text) from the page whose file is `page_file`, as its frame's address
  // names it. Refused when it is none, when its id was not served for a page of that file's
  // folder, when that work's folder is gone from where it was, or when the page got no seed (a
  // page that says so, or whose seed script was not answered, is logged once); otherwise the
  // op's own result, as its command gives it.
  AppResult<void> take(const std::filesystem::path& page_file, std::string_view change);

private:
  // A page id found bound to the folder of the file its changes come from.
  struct Known {
    std::string page;
    std::filesystem::path file;      // the page's, as the frame's address gives it
    std::filesystem::path work;      // the work's folder it was served for, canonical
    platform::FileIdentity identity; // and that folder's own
    platform::UniqueFd dir;          // that folder, once a change of the page was taken
    // Where it stood then: the entry at its path (a link there is not it), told apart from one
    // made later at that place.
    platform::FileIdentity place;
  };
  // Pages remembered at most; the least recently heard go first.
  static constexpr size_t kKnownPages = 16;

  AppResult<Known*> known(std::string_view page, const std::filesystem::path& page_file);
  // The work's folder of `k`, open, while it still stands where the page was served from.
  bool open_work(Known& k);

  std::shared_ptr<shell::FramePages> pages_;
  works::KvStores& stores_;
  std::mutex mutex_;
  std::vector<Known> known_; // most recently heard first
};

} // namespace pebblix::app

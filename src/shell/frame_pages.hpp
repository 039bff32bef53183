#pragma once
// Which work the app page shows in its frame, and the work pages the asset scheme served for it:
// each gets an id of its own, bound to the very folder of the work it belongs to, which its shim
// sends with every message. A work's page cannot tell another work's folder apart from its own in
// any other way (a frame's window stays the same object across navigations). Thread-safe: the
// app page sets the folder through a command, the asset scheme's worker mints ids, the
// navigation lock reads the folder on the GTK thread.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs.hpp"

namespace pebblix::shell {

// The shown work's folder as the app page spells it (the frame's addresses resolve against that
// spelling) and as it must really be: the works root as it really is (`root`, canonical), then
// the spelled components below it. The folder need not exist yet: an agent announces a new
// work's page before its tool makes the folder. It is looked up afresh whenever it matters,
// from the root's descriptor one component at a time, following no link below the root.
struct ShownWork {
  std::filesystem::path spelled;
  std::filesystem::path canonical;
  std::filesystem::path root = {};
};

// What a shown work's folder is at this moment.
enum class FolderState {
  Real,    // a folder, reached with no link below the root
  Pending, // not made yet (a component is missing)
  Refused, // a link, a file, or anything else in its way
};
FolderState folder_state(const ShownWork& work, platform::UniqueFd* opened = nullptr);

// A folder a page was served for, as it was at that moment.
struct BoundFolder {
  std::filesystem::path root;   // canonical
  std::filesystem::path folder; // canonical
  platform::FileIdentity identity;
  // The folder of the page itself (canonical): the work's folder or one below it.
  std::filesystem::path page_folder = {};
};

class FramePages {
public:
  // Ids kept at most; the oldest go first. Far more pages than a frame shows in a session.
  static constexpr size_t kMaxPages = 4096;

  // Set by the app page only; none while the frame shows no work's page. `written`: the address
  // of the page the frame loads next, which a turn wrote and the app page shows afresh.
  void show(std::optional<ShownWork> work, std::optional<std::string> written = std::nullopt);
  // True once, for the page last told `written` when it comes into the frame: that page, not a
  // sub-page of the one before it nor a reload of it, is the turn's.
  bool take_written(std::string_view uri);
  // The shown work while its folder is real or not made yet; none while nothing is shown or the
  // folder is refused (a link to another work or out of the root), so no page of it loads.
  std::optional<ShownWork> shown() const;
  // The shown work's folder, as it is now, when the canonical `file` lies within it; `opened`
  // gets that folder open.
  std::optional<BoundFolder> shown_holder(const std::filesystem::path& file,
                                          platform::UniqueFd* opened = nullptr) const;
  // The shown work's folder as `requested` (absolute, lexically normal: the path the canonical
  // `file` was asked by) spells it, when `file` lies within that folder as it is now: as the app
  // page spells it, or as it really is (the two the frame may be in); none otherwise.
  std::optional<std::filesystem::path>
  shown_folder_as_asked(const std::filesystem::path& file,
                        const std::filesystem::path& requested) const;

  // A fresh id (128 random bits, hex) bound to `folder`; empty when no random bytes came.
  std::string mint(BoundFolder folder);
  // The folder an id was minted for while that very folder still stands at its place; none for
  // an unknown or dropped id and once the folder was moved, deleted or replaced.
  // `opened` gets that folder open.
  std::optional<std::filesystem::path> folder_of(std::string_view id,
                                                 platform::UniqueFd* opened = nullptr) const;
  // What the folder of an id was when its page was served; none for an unknown or dropped id.
  std::optional<BoundFolder> bound(std::string_view id) const;

  // Whether a page got the saved values it starts from: in the page itself, or by its seed
  // script, which the scheme answers later. A page that got none must save nothing: it would
  // write over what it could not read.
  enum class Seed {
    InPage,   // the seed is in the page
    Awaited,  // the seed goes as the page's seed script, not answered yet
    Answered, // that script was answered
    Missing,  // the page got no seed: its changes are refused
  };
  // The seed of the page with `id` goes as its seed script / that script was answered.
  void await_seed(std::string_view id);
  void seed_answered(std::string_view id);
  // Marks the page's seed missing; true when it was not so already.
  bool seed_missing(std::string_view id);
  // None for an unknown or dropped id.
  std::optional<Seed> seed(std::string_view id) const;

private:
  struct Page {
    BoundFolder folder;
    Seed seed = Seed::InPage;
  };
  mutable std::mutex mutex_;
  std::optional<ShownWork> shown_;
  std::optional<std::string> written_;
  std::unordered_map<std::string, Page> folders_;
  std::deque<std::string> order_; // ids, oldest first
};

} // namespace pebblix::shell

/*
 * Remembers which work the frame shows and which folder each page id was minted for, and looks at
 * the folders themselves again when an answer depends on them. show() sets the work that shown(),
 * shown_holder() and shown_folder_as_asked() start from; mint() binds an id that folder_of()
 * resolves only while the same folder is in place. One mutex guards this state, and the work or
 * the bound folder is copied out under it, so the folder walks run with the mutex released.
 */
#include "shell/frame_pages.hpp"

#include <cerrno>

#include "platform/crypto.hpp"
#include "shell/asset_server.hpp"

namespace pebblix::shell {
namespace fs = std::filesystem;

namespace {

// The folder at `root`/`below`, or the error of the walk.
std::expected<platform::UniqueFd, std::error_code> open_below(const fs::path& root,
                                                              const fs::path& below) {
  // A relative root would depend on the process's working directory, so it is turned down before
  // the walk.
  if (root.empty() || !root.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return platform::open_folder_below(root, below);
}

} // namespace

// The work must lie strictly below its root: with root /w, the folder /w/a is walked as "a", while
// /w itself and /x/a are Refused without touching the disk. `opened` is set only for Real.
FolderState folder_state(const ShownWork& work, platform::UniqueFd* opened) {
  if (work.root.empty() || !path_has_prefix(work.canonical, work.root) ||
      work.canonical == work.root)
    return FolderState::Refused;
  auto fd = open_below(work.root, work.canonical.lexically_relative(work.root));
  // Only a missing component counts as Pending. Any other error, a denied permission for example,
  // is Refused.
  if (!fd)
    return fd.error() == std::errc::no_such_file_or_directory ? FolderState::Pending
                                                              : FolderState::Refused;
  if (opened)
    *opened = std::move(*fd);
  return FolderState::Real;
}

void FramePages::show(std::optional<ShownWork> work, std::optional<std::string> written) {
  std::lock_guard lock(mutex_);
  // Must come before the next line, which moves `work` away. Without a work no written address is
  // kept either.
  written_ = work ? std::move(written) : std::nullopt;
  shown_ = std::move(work);
}

// Another address leaves the written one waiting; the matching one clears it, so asking again with
// the same address gives false.
bool FramePages::take_written(std::string_view uri) {
  std::lock_guard lock(mutex_);
  if (!written_ || *written_ != uri)
    return false;
  written_.reset();
  return true;
}

std::optional<ShownWork> FramePages::shown() const {
  std::optional<ShownWork> work;
  {
    std::lock_guard lock(mutex_);
    work = shown_;
  }
  // Pending passes as well, so a work announced before its folder exists still counts as shown.
  if (work && folder_state(*work) == FolderState::Refused)
    return std::nullopt;
  return work;
}

namespace {

// The folder of `work` as it is now, when the canonical `file` lies within it.
std::optional<BoundFolder> holder_of(const ShownWork& work, const fs::path& file,
                                     platform::UniqueFd* opened) {
  if (!path_has_prefix(file, work.canonical))
    return std::nullopt;
  platform::UniqueFd fd;
  if (folder_state(work, &fd) != FolderState::Real)
    return std::nullopt;
  // The root itself may have been swapped meanwhile: the folder must be where its name says.
  auto real = platform::fd_path(fd.get());
  // Read from the open descriptor and not by path, so the identity belongs to the same folder
  // whose path is compared below.
  auto identity = platform::file_identity(fd.get());
  if (!real || *real != work.canonical || !identity)
    return std::nullopt;
  if (opened)
    *opened = std::move(fd);
  return BoundFolder{work.root, work.canonical, *identity};
}

} // namespace

std::optional<BoundFolder> FramePages::shown_holder(const fs::path& file,
                                                    platform::UniqueFd* opened) const {
  std::optional<ShownWork> work;
  {
    std::lock_guard lock(mutex_);
    work = shown_;
  }
  if (!work)
    return std::nullopt;
  return holder_of(*work, file, opened);
}

std::optional<fs::path> FramePages::shown_folder_as_asked(const fs::path& file,
                                                          const fs::path& requested) const {
  std::optional<ShownWork> work;
  {
    std::lock_guard lock(mutex_);
    work = shown_;
  }
  if (!work || !holder_of(*work, file, nullptr))
    return std::nullopt;
  // The app page's spelling is tried first and wins if both match. With spelled /home/a/w/cat and
  // canonical /data/w/cat, a request for /data/w/cat/i.html gives /data/w/cat.
  for (const fs::path& spelled : {work->spelled, work->canonical})
    if (path_has_prefix(requested, spelled))
      return spelled;
  return std::nullopt;
}

// Sixteen random bytes make an id of 32 hex digits. An id enters `order_` only after it went into
// `folders_`, so both hold the same ids, and the 4097th page pushes out the first. A caller must
// expect an empty id.
std::string FramePages::mint(BoundFolder folder) {
  auto bytes = platform::random_bytes(16);
  if (!bytes)
    return {};
  std::string id = platform::hex(*bytes);
  std::lock_guard lock(mutex_);
  if (!folders_.emplace(id, Page{std::move(folder)}).second)
    return {}; // never two pages under one id
  order_.push_back(id);
  while (order_.size() > kMaxPages) {
    folders_.erase(order_.front());
    order_.pop_front();
  }
  return id;
}

std::optional<BoundFolder> FramePages::bound(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(std::string(id));
  if (it == folders_.end())
    return std::nullopt;
  return it->second.folder;
}

// The seed moves from InPage to Awaited to Answered, each step taken only from the one before it.
// Missing can be reached from the other three and is never left, so a late answer cannot make such
// a page good again.
void FramePages::await_seed(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = folders_.find(std::string(id));
      it != folders_.end() && it->second.seed == Seed::InPage)
    it->second.seed = Seed::Awaited;
}

void FramePages::seed_answered(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = folders_.find(std::string(id));
      it != folders_.end() && it->second.seed == Seed::Awaited)
    it->second.seed = Seed::Answered;
}

bool FramePages::seed_missing(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(std::string(id));
  if (it == folders_.end() || it->second.seed == Seed::Missing)
    return false;
  it->second.seed = Seed::Missing;
  return true;
}

std::optional<FramePages::Seed> FramePages::seed(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(std::string(id));
  if (it == folders_.end())
    return std::nullopt;
  return it->second.seed;
}

// Walks to the folder anew and compares its identity with the one kept at minting, so a different
// folder now standing at the same path gives none.
std::optional<fs::path> FramePages::folder_of(std::string_view id,
                                              platform::UniqueFd* opened) const {
  auto b = bound(id);
  if (!b)
    return std::nullopt;
  auto fd = open_below(b->root, b->folder.lexically_relative(b->root));
  if (!fd)
    return std::nullopt;
  auto identity = platform::file_identity(fd->get());
  if (!identity || *identity != b->identity)
    return std::nullopt;
  if (opened)
    *opened = std::move(*fd);
  return b->folder;
}

} // namespace pebblix::shell

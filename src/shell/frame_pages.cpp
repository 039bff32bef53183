#include "shell/frame_pages.hpp"

#include "platform/crypto.hpp"
#include "shell/asset_server.hpp"

namespace pebblix::shell {

void FramePages::show(std::optional<ShownWork> work) {
  std::lock_guard lock(mutex_);
  shown_ = std::move(work);
}

std::optional<ShownWork> FramePages::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::optional<std::filesystem::path>
FramePages::shown_holder(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  if (shown_ && path_has_prefix(file, shown_->canonical))
    return shown_->canonical;
  return std::nullopt;
}

std::string FramePages::mint(const std::filesystem::path& folder) {
  auto bytes = platform::random_bytes(16);
  if (!bytes)
    return {};
  std::string id = platform::hex(*bytes);
  std::lock_guard lock(mutex_);
  if (!folders_.emplace(id, folder).second)
    return {}; // never two pages under one id
  order_.push_back(id);
  while (order_.size() > kMaxPages) {
    folders_.erase(order_.front());
    order_.pop_front();
  }
  return id;
}

std::optional<std::filesystem::path> FramePages::folder_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(std::string(id));
  if (it == folders_.end())
    return std::nullopt;
  return it->second;
}

} // namespace pebblix::shell

#pragma once
// Which work the app page shows in its frame, and the work pages the asset scheme served for it:
// each gets an id of its own, bound to the folder of the work it belongs to, which its shim sends
// with every message. A work's page cannot tell another work's folder apart from its own in any
// other way (a frame's window stays the same object across navigations). Pure and thread-safe:
// the app page sets the folder through a command, the asset scheme's worker mints ids, the
// navigation lock reads the folder on the GTK thread.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pebblix::shell {

// The shown work's folder as the app page spells it (the frame's addresses resolve against that
// spelling) and as it really is (what the asset scheme opens).
struct ShownWork {
  std::filesystem::path spelled;
  std::filesystem::path canonical;
};

class FramePages {
public:
  // Ids kept at most; the oldest go first. Far more pages than a frame shows in a session.
  static constexpr size_t kMaxPages = 4096;

  // Set by the app page only; none while the frame shows no work's page.
  void show(std::optional<ShownWork> work);
  std::optional<ShownWork> shown() const;
  // The shown work's canonical folder when the canonical `file` lies within it.
  std::optional<std::filesystem::path> shown_holder(const std::filesystem::path& file) const;

  // A fresh id (128 random bits, hex) bound to `folder`; empty when no random bytes came.
  std::string mint(const std::filesystem::path& folder);
  // The folder an id was minted for; none for an unknown or dropped id.
  std::optional<std::filesystem::path> folder_of(std::string_view id) const;

private:
  mutable std::mutex mutex_;
  std::optional<ShownWork> shown_;
  std::unordered_map<std::string, std::filesystem::path> folders_;
  std::deque<std::string> order_; // ids, oldest first
};

} // namespace pebblix::shell

#pragma once
// What the window may load and what leaves it for the system's default handler. Pure.
#include <optional>
#include <string_view>

#include "shell/frame_pages.hpp"

namespace pebblix::shell {

// Addresses handed to the default handler: mailto:, tel:, http://, https:// (scheme compared
// without case). Everything else, file: and ftp: among them, is refused.
bool opener_allows(std::string_view uri);

enum class FrameKind { Main, Sub };

// The navigation lock: the main frame stays on the app scheme; frames load only asset addresses,
// about:blank or an inline document (about:srcdoc).
bool navigation_allowed(FrameKind frame, std::string_view uri);

// The lock of the work frame and every frame inside it: an asset address only within the shown
// work's folder (as spelled or as it really is; ".." refused), none while no work is shown. A
// work's own pages keep working; another work's pages stay out of reach, whatever led there.
// Other addresses are left to navigation_allowed.
bool frame_navigation_allowed(std::string_view uri, const std::optional<ShownWork>& shown);

// True for any address the lock may let some frame load (checked before the frame is known).
bool navigation_scheme_known(std::string_view uri);

// The lock of the share-card view: its main frame stays on the one page it was given (a reload
// or a fragment of it included), its frames load what a work's frames may.
bool card_navigation_allowed(FrameKind frame, std::string_view uri, std::string_view page);

} // namespace pebblix::shell

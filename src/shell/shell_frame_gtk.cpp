// Where the frames may go and what the work frame shows: the navigation lock, the opener of the
// desktop's handler for a link, the work page served to the frame, and its dialogs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/scheme_gtk.hpp"

namespace pebblix::shell {

void GtkShell::open_externally(const char* uri) {
  if (uri == nullptr || !opener_allows(uri)) {
    platform::logf("⚠️ refused to open {}", uri != nullptr ? uri : "(none)");
    return;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    platform::logf("⚠️ opening {} failed: {}", uri, err != nullptr ? err->message : "?");
    if (err != nullptr)
      g_error_free(err);
  }
}

// Any frame of the view: the app page's own never goes to an asset page, so every one that
// does is the work frame or a frame inside it.
bool GtkShell::frame_may_load(std::string_view uri) const {
  return !config_.frame_pages || frame_navigation_allowed(uri, config_.frame_pages->shown());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    auto [nav, u] = navigation_target(decision);
    const guint mods = webkit_navigation_action_get_modifiers(nav);
    // A modifier click does not say which frame it came from: a work's frame could use it to
    // reach the desktop's handler. The app's own page sends its links through the bridge.
    if (webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_META_MASK)) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!navigation_scheme_known(u)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->frame_may_load(u)) {
      platform::logf("⚠️ refused a frame's way out of the shown work: {}", u.substr(0, 200));
      // The app page asks again for its work at the next chance, rather than show nothing.
      static_cast<GtkShell*>(self)->emit("work_frame_refused", Json{{"uri", u.substr(0, 4096)}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    open_externally(webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
    auto [frame, uri] = response_target(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    auto* shell = static_cast<GtkShell*>(self);
    if (!navigation_allowed(frame, uri) ||
        (frame == FrameKind::Sub && !shell->frame_may_load(uri))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    shell->document_served(frame, uri);
    return FALSE;
  }
  default:
    return FALSE;
  }
}

// A frame's document: the last work page shown in the frame. A new app page has none yet.
void GtkShell::document_served(FrameKind frame, std::string_view uri) {
  if (frame == FrameKind::Main) {
    frame_page_.clear();
    if (config_.frame_pages) // the new app page shows its own work when it has one
      config_.frame_pages->show(std::nullopt);
    return;
  }
  if (!uri.starts_with("asset:"))
    return;
  frame_page_ = uri;
  const auto shown = config_.frame_pages ? config_.frame_pages->shown() : std::nullopt;
  const bool written = config_.frame_pages && config_.frame_pages->take_written(uri);
  dialogs_.page_shown(uri, shown ? shown->spelled.string() : std::string(uri), written);
}

std::optional<std::filesystem::path> GtkShell::frame_file() const {
  if (auto p = asset_uri_path(frame_page_))
    return std::filesystem::path(*p);
  return std::nullopt;
}

// The app page has dialogs of its own: every native one comes from the work in the frame.
gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  return s->dialogs_.ask(dialog, s->frame_page_, s->closing_) ? TRUE : FALSE;
}

void GtkShell::dialogs_stopped() {
  platform::logf("⚠️ the child stopped the work's dialogs: answering them at once ({})",
                 frame_page_.empty() ? "none" : frame_page_);
  if (stuck_)
    stuck_(StuckWork{StuckWork::Kind::Dialogs, frame_file()}, [](std::string) {});
}

} // namespace pebblix::shell

// What the pages ask of the program: the app's files, a work's files, the bridge's commands and a
// work's saves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "shell/asset_stream.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/js_values_gtk.hpp"
#include "shell/scheme_gtk.hpp"

namespace pebblix::shell {

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AppFile> f;
  if (s->config_.app_files)
    f = s->config_.app_files(path != nullptr ? path : "");
  if (!f) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  finish_body(request, 200, "OK", f->content_type, std::move(f->body), {});
}

// Files are opened and read on the worker: a slow disk, a huge page or a FIFO must never hold
// the window. The request is finished back on the GTK thread.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  g_object_ref(request);
  s->assets_.post([s, request, ask = asset_ask(request)](std::stop_token) {
    auto a = std::make_shared<AssetAnswer>(
        answer_asset(ask, s->config_.asset_scope, &s->config_.asset_hook));
    s->post([s, request, a] {
      finish_answer(request, *a, s->pacer_);
      g_object_unref(request);
    });
  });
}

// ---- the bridge ----
// Only the bridge's own world can post here. Still, nothing of a message without the token is
// read, and a text over the bound is dropped before it is converted or parsed.
gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!jsc_value_is_object(value))
    return TRUE;
  auto given = js_string_member(value, "t", s->token_.size());
  // A message without the token gets no answer at all: the caller's promise never settles.
  if (!given || !bridge_token_matches(*given, s->token_))
    return TRUE;
  const platform::GObjectPtr<JSCValue> text(jsc_value_object_get_property(value, "m"));
  auto chars = js_string_length(text.get());
  if (!chars)
    return TRUE;
  if (*chars > kMaxMessageChars) {
    platform::logf("⚠️ bridge message of {} characters dropped (at most {})\n", *chars,
                   kMaxMessageChars);
    return TRUE;
  }
  auto kind = js_string_member(value, "k", 16);
  PostedMessage read =
      read_posted_message(*given, kind ? *kind : "", js_string_bytes(text.get()), s->token_);
  JSCContext* ctx = jsc_value_get_context(value);
  if (read.error) {
    JSCValue* v = jsc_value_new_string(ctx, error_envelope(*read.error).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  if (!read.message)
    return TRUE;
  BridgeMessage& msg = *read.message;
  if (msg.kind == BridgeMessage::Kind::Loaded)
    platform::log_line("→ page loaded\n");
  if (msg.kind != BridgeMessage::Kind::Invoke) {
    if (msg.kind == BridgeMessage::Kind::Window)
      s->window_op(msg);
    JSCValue* v = jsc_value_new_string(ctx, R"({"ok":true,"value":null})");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  s->invoke(std::move(msg), ctx, reply);
  return TRUE;
}

// ---- a work's saves ----
// Only the saves world posts here, and only the program's own script runs in it: its frame's
// address, a line break, the change as the page gave it. Taken here and now, on the main loop,
// before anything the page asks for next (a page, its seed script) is answered.
void GtkShell::on_work_change(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!s->config_.work_changes || v == nullptr || !jsc_value_is_string(v))
    return;
  const std::string text = js_string_bytes(v);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos)
    return;
  auto file = asset_uri_path(std::string_view(text).substr(0, cut));
  if (!file)
    return;
  s->config_.work_changes(*file, std::string_view(text).substr(cut + 1));
}

void GtkShell::invoke(BridgeMessage msg, JSCContext* ctx, WebKitScriptMessageReply* reply) {
  struct Pending {
    JSCContext* ctx;
    WebKitScriptMessageReply* reply;
    std::atomic<bool> answered{false};
  };
  auto* pending =
      new Pending{JSC_CONTEXT(g_object_ref(ctx)), webkit_script_message_reply_ref(reply)};
  Reply answer = [this, pending](bool ok, std::string json) {
    if (pending->answered.exchange(true))
      return;
    std::string env = ok ? ok_envelope(json) : error_envelope(json);
    // One JSON text, parsed by the page: WebKit's conversion of an object between processes
    // keeps no member order.
    post([pending, env = std::move(env)] {
      JSCValue* v = jsc_value_new_string(pending->ctx, env.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->ctx);
      delete pending;
    });
  };
  const std::string name = msg.command;
  bool known = handler_ && handler_(msg.command, std::move(msg.args), answer);
  if (!known)
    answer(false, Json("Command " + name + " not found").dump());
}

} // namespace pebblix::shell

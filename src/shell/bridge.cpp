#include "shell/bridge.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "platform/app_error.hpp"
#include "platform/crypto.hpp"
#include "platform/json_strict.hpp"

namespace pebblix::shell {

std::string new_bridge_token() {
  auto bytes = platform::random_bytes(32);
  if (!bytes)
    throw std::runtime_error("no random bytes for the bridge token");
  return platform::hex(*bytes);
}

std::string bridge_script(std::string_view token) {
  // The token, the bound and the error go in as JSON literals; the rest is fixed text.
  std::string t = Json(std::string(token)).dump();
  std::string too_deep = AppError::db_op("invalid JSON text: " + platform::json_too_deep_text())
                             .to_json()
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
  return R"JS((() => {
  if (window.top !== window || window.__PEBBLIX__) return;
  const token = )JS" +
         t + R"JS(;
  const maxDepth = )JS" +
         std::to_string(platform::kMaxJsonDepth) + R"JS(;
  const tooDeep = )JS" +
         too_deep + R"JS(;
  const handler = window.webkit.messageHandlers.pebblix;
  const post = (msg) => handler.postMessage({ ...msg, t: token });
  const listeners = new Map();
  let nextId = 1;
  // Whether `value` nests arrays and objects deeper than the native reader takes them. The web
  // view drops a message nested deep enough, and its promise never settles, so such arguments
  // are refused here with the reader's own answer. Shared parts are measured once; a cycle is
  // too deep (its JSON text would never end).
  const nestsTooDeep = (value) => {
    const heights = new Map();
    const height = (v, depth) => {
      if (v === null || typeof v !== "object") return 0;
      if (depth > maxDepth) return Infinity;
      const known = heights.get(v);
      if (known !== undefined) return known;
      heights.set(v, Infinity); // until measured: met again on the way down, it is a cycle
      let h = 0;
      const children = Array.isArray(v) ? v : Object.values(v);
      for (let i = 0; i < children.length && h !== Infinity; i++)
        h = Math.max(h, height(children[i], depth + 1));
      heights.set(v, h + 1);
      return h + 1;
    };
    return height(value, 1) > maxDepth;
  };
  const invoke = (cmd, args) => {
    const sent = args === undefined || args === null ? {} : args;
    // One level for the message around the arguments.
    if (nestsTooDeep([sent])) return Promise.reject(tooDeep);
    return post({ k: "invoke", cmd: String(cmd), args: sent })
      .then((text) => {
        // The reply is one JSON text, so that the members keep the order they were written in.
        const env = typeof text === "string" ? JSON.parse(text) : null;
        return env && env.ok ? env.value : Promise.reject(env ? env.error : "no answer");
      });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return Promise.resolve(() => { set.delete(id); });
  };
  // Events in order: their names as a JSON array, their payloads' JSON texts one a line.
  const deliver = (t, names, payloads) => {
    if (t !== token) return;
    const events = JSON.parse(names);
    const texts = payloads.split("\n");
    if (!Array.isArray(events) || texts.length !== events.length) return;
    for (let i = 0; i < events.length; i++) {
      const set = listeners.get(events[i]);
      if (!set) continue;
      let value;
      try { value = JSON.parse(texts[i]); } catch (e) { console.error(e); continue; }
      for (const h of Array.from(set.values())) {
        try { h(value); } catch (e) { console.error(e); }
      }
    }
  };
  const op = (name) => () => post({ k: "window", op: name }).then(() => undefined);
  // Only this page may send a link outside: a modifier click on one of its own links. A work's
  // frame is another document, whose clicks never reach this listener.
  window.addEventListener("click", (e) => {
    if (e.button !== 0 || !(e.ctrlKey || e.shiftKey || e.metaKey)) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    e.preventDefault();
    post({ k: "window", op: "openLink", url: a.href }).catch(() => {});
  }, true);
  // Tells the shell once that the page's own scripts have run (module scripts run before this).
  document.addEventListener("DOMContentLoaded", () => { post({ k: "loaded" }).catch(() => {}); },
                            { once: true });
  Object.defineProperty(window, ")JS" +
         std::string(kEventFunction) + R"JS(", { value: deliver });
  Object.defineProperty(window, "__PEBBLIX__", {
    value: Object.freeze({
      invoke,
      listen,
      // Each component on its own, so that a page's relative addresses resolve beside it.
      convertFileSrc: (path) =>
        "asset://localhost/" + String(path).split("/").map(encodeURIComponent).join("/"),
      window: Object.freeze({
        minimize: op("minimize"),
        toggleMaximize: op("toggleMaximize"),
        close: op("close"),
        startDragging: op("startDragging"),
      }),
    }),
  });
})();
)JS";
}

namespace {

bool token_matches(std::string_view given, std::string_view token) {
  return given.size() == token.size() && !token.empty() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

} // namespace

std::optional<std::string> unreadable_message_error(std::string_view given_token,
                                                    std::string_view kind, std::string_view reason,
                                                    std::string_view token) {
  if (!token_matches(given_token, token) || kind != "invoke")
    return std::nullopt;
  // The reader's own words, without its "last read" echo of the text: that may be a PIN.
  std::string_view why = reason;
  if (size_t at = why.find("; last read"); at != std::string_view::npos)
    why = why.substr(0, at);
  if (why.starts_with("[json.exception.") && why.find("] ") != std::string_view::npos)
    why.remove_prefix(why.find("] ") + 2);
  return AppError::db_op("invalid JSON text: " + std::string(why))
      .to_json()
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<BridgeMessage> read_bridge_message(const Json& m, std::string_view token) {
  if (!m.is_object())
    return std::nullopt;
  auto t = m.find("t");
  if (t == m.end() || !t->is_string())
    return std::nullopt;
  if (!token_matches(t->get_ref<const std::string&>(), token))
    return std::nullopt;
  auto k = m.find("k");
  if (k == m.end() || !k->is_string())
    return std::nullopt;
  BridgeMessage out;
  if (*k == "invoke") {
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string())
      return std::nullopt;
    out.kind = BridgeMessage::Kind::Invoke;
    out.command = cmd->get<std::string>();
    auto args = m.find("args");
    out.args = args == m.end() ? Json::object() : *args;
    return out;
  }
  if (*k == "window") {
    auto op = m.find("op");
    if (op == m.end() || !op->is_string())
      return std::nullopt;
    out.kind = BridgeMessage::Kind::Window;
    out.op = op->get<std::string>();
    if (out.op == "openLink") {
      auto url = m.find("url");
      if (url == m.end() || !url->is_string())
        return std::nullopt;
      out.url = url->get<std::string>();
      return out;
    }
    if (out.op != "minimize" && out.op != "toggleMaximize" && out.op != "close" &&
        out.op != "startDragging")
      return std::nullopt;
    return out;
  }
  if (*k == "loaded") {
    out.kind = BridgeMessage::Kind::Loaded;
    return out;
  }
  return std::nullopt;
}

std::string ok_envelope(std::string_view value_json) {
  return std::string(R"({"ok":true,"value":)") + std::string(value_json) + "}";
}

std::string error_envelope(std::string_view error_json) {
  return std::string(R"({"ok":false,"error":)") + std::string(error_json) + "}";
}

} // namespace pebblix::shell

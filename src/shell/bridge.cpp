/*
 * Builds the scripts that join the app's page to native code, and reads the messages they post.
 * The page's script sends each call as a document event; the bridge script, which holds the token,
 * posts it to the message handler and returns the answer as another event under the call's id. On
 * the native side read_posted_message checks the token, parses the text and lets
 * read_bridge_message accept the known kinds. Answers travel as JSON envelopes, which the page's
 * script opens to settle the promise. A separate script forwards one named window event together
 * with its document's address.
 */
#include "shell/bridge.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "platform/app_error.hpp"
#include "platform/crypto.hpp"
#include "platform/json_strict.hpp"

namespace pebblix::shell {

// Throws when there are no random bytes, so a caller is never handed an empty token, which
// bridge_token_matches would refuse every time.
std::string new_bridge_token() {
  auto bytes = platform::random_bytes(32);
  if (!bytes)
    throw std::runtime_error("no random bytes for the bridge token");
  return platform::hex(*bytes);
}

namespace {

// A JS literal of a text.
std::string js_text(std::string_view s) {
  // dump adds the quotes and escapes, so a"b becomes "a\"b"; the replace handler substitutes bytes
  // that are not valid UTF-8, where the default would throw.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_json(std::string text) {
  return AppError::db_op(std::move(text))
      .to_json()
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// The envelope is JSON text already, and js_text quotes it once more: the page's script expects an
// answer as text that it parses itself.
std::string bridge_script(std::string_view token) {
  // The token, the bound and the error go in as JS literals; the rest is fixed text.
  const std::string too_large = error_envelope(
      error_json("bridge message longer than " + std::to_string(kMaxMessageChars) + " characters"));
  // The first test keeps the script to the top window and to one run, as the event function exists
  // after the first. For the detail "7\ninvoke\n{}", a is 1 and b is 8, giving id 7, kind invoke
  // and text {}. An overlong call is answered, not dropped, so its promise settles; a failed post
  // gives an empty answer, which the page turns into "no answer". The event function is defined
  // without writable or configurable, so page code sharing that window cannot replace it, and it
  // ignores calls without the token.
  return R"JS((() => {
  if (window.top !== window || window.)JS" +
         std::string(kEventFunction) + R"JS() return;
  const token = )JS" +
         js_text(token) + R"JS(;
  const maxChars = )JS" +
         std::to_string(kMaxMessageChars) + R"JS(;
  const tooLarge = )JS" +
         js_text(too_large) + R"JS(;
  const handler = window.webkit.messageHandlers.)JS" +
         std::string(kMessageHandler) + R"JS(;
  const post = (k, m) => handler.postMessage({ t: token, k, m });
  const tell = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  // A call of the app page: "<id>\n<kind>\n<JSON text of its members>". Its answer, the reply's
  // envelope text (empty when none came), goes back the same way under its id.
  document.addEventListener("pebblix-call", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const a = d.indexOf("\n");
    const b = a < 0 ? -1 : d.indexOf("\n", a + 1);
    if (b < 0) return;
    const id = d.slice(0, a);
    const answer = (text) => tell("pebblix-answer", id + "\n" + text);
    if (d.length - b - 1 > maxChars) return answer(tooLarge);
    post(d.slice(a + 1, b), d.slice(b + 1)).then(
      (text) => answer(typeof text === "string" ? text : ""),
      () => answer(""),
    );
  });
  // Only the app page may send a link outside: a modifier click on one of its own links. A work's
  // frame is another document, whose clicks never reach this listener.
  window.addEventListener("click", (e) => {
    if (e.button !== 0 || !(e.ctrlKey || e.shiftKey || e.metaKey)) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    e.preventDefault();
    post("window", JSON.stringify({ op: "openLink", url: a.href })).catch(() => {});
  }, true);
  // Tells the shell once that the page's own scripts have run (module scripts run before this).
  document.addEventListener("DOMContentLoaded", () => { post("loaded", "{}").catch(() => {}); },
                            { once: true });
  // Events in order: their names as a JSON array, a newline, their payloads' texts one a line.
  Object.defineProperty(window, ")JS" +
         std::string(kEventFunction) + R"JS(", {
    value: (t, names, payloads) => {
      if (t === token) tell("pebblix-events", names + "\n" + payloads);
    },
  });
})();
)JS";
}

// Each message is the address, a newline and the event's text; a serialized address holds no
// newline, so the first one separates them. max_chars bounds the text alone, in UTF-16 units
// rather than bytes, so the whole message may be longer. Listening in the capture phase, the
// script sees the event before listeners on the way down to its target.
std::string saves_world_script(std::string_view event, size_t max_chars) {
  // The handler is this world's own object, and the address the one the document was served
  // as: nothing the page does to its own window or its history changes them.
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.)JS" +
         std::string(kSavesHandler) + R"JS(;
  const address = window.location.href + "\n";
  const maxChars = )JS" +
         std::to_string(max_chars) + R"JS(;
  window.addEventListener()JS" +
         js_text(event) + R"JS(, (e) => {
    const d = e.detail;
    if (typeof d !== "string" || d.length > maxChars) return;
    try { handler.postMessage(address + d); } catch (err) {}
  }, true);
})();
)JS";
}

std::string page_bridge_script() {
  // Goes into the script unquoted, unlike the bridge's too_large: as a bare JSON object it is a JS
  // value, and invoke rejects with it directly, in the shape of a native error.
  const std::string too_deep = error_json("invalid JSON text: " + platform::json_too_deep_text());
  return R"JS((() => {
  if (window.top !== window || window.__PEBBLIX__) return;
  const maxDepth = )JS" +
         std::to_string(platform::kMaxJsonDepth) + R"JS(;
  const tooDeep = )JS" +
         too_deep + R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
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
  // To the bridge's world through this document, as text: nothing else crosses between worlds.
  const call = (kind, members) => {
    let text;
    try {
      text = JSON.stringify(members);
    } catch (e) {
      return Promise.reject({ DbOp: "invalid JSON text: " + String(e && e.message) });
    }
    const id = nextCall++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      document.dispatchEvent(
        new CustomEvent("pebblix-call", { detail: id + "\n" + kind + "\n" + text }));
    });
  };
  document.addEventListener("pebblix-answer", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const a = d.indexOf("\n");
    const id = Number(d.slice(0, a));
    const p = pending.get(id);
    if (a < 0 || !p) return;
    pending.delete(id);
    // The reply is one JSON text, so that the members keep the order they were written in.
    let env = null;
    try { env = a + 1 < d.length ? JSON.parse(d.slice(a + 1)) : null; } catch (err) { env = null; }
    if (env && env.ok) p.resolve(env.value);
    else p.reject(env ? env.error : "no answer");
  });
  document.addEventListener("pebblix-events", (e) => {
    const d = e.detail;
    const a = typeof d === "string" ? d.indexOf("\n") : -1;
    if (a < 0) return;
    let events;
    try { events = JSON.parse(d.slice(0, a)); } catch (err) { return; }
    const texts = d.slice(a + 1).split("\n");
    if (!Array.isArray(events) || texts.length !== events.length) return;
    for (let i = 0; i < events.length; i++) {
      const set = listeners.get(events[i]);
      if (!set) continue;
      let value;
      try { value = JSON.parse(texts[i]); } catch (err) { console.error(err); continue; }
      for (const h of Array.from(set.values())) {
        try { h(value); } catch (err) { console.error(err); }
      }
    }
  });
  const invoke = (cmd, args) => {
    const sent = args === undefined || args === null ? {} : args;
    // One level for the message around the arguments.
    if (nestsTooDeep([sent])) return Promise.reject(tooDeep);
    return call("invoke", { cmd: String(cmd), args: sent });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return Promise.resolve(() => { set.delete(id); });
  };
  const op = (name) => () => call("window", { op: name }).then(() => undefined);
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

// The sizes are compared first because CRYPTO_memcmp reads the same count from both; its time does
// not depend on where they differ. An empty token matches nothing, not even an empty one given.
bool bridge_token_matches(std::string_view given, std::string_view token) {
  return given.size() == token.size() && !token.empty() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Gives an error only to a sender that knows the token and made an invoke, the kind whose caller
// awaits a result; anything else gets none.
std::optional<std::string> unreadable_message_error(std::string_view given_token,
                                                    std::string_view kind, std::string_view reason,
                                                    std::string_view token) {
  if (!bridge_token_matches(given_token, token) || kind != "invoke")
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

// Checks the token before looking at the kind. A missing member, one of the wrong type or an
// unknown kind gives no message at all, never a partly filled one.
std::optional<BridgeMessage> read_bridge_message(const Json& m, std::string_view token) {
  if (!m.is_object())
    return std::nullopt;
  auto t = m.find("t");
  if (t == m.end() || !t->is_string())
    return std::nullopt;
  if (!bridge_token_matches(t->get_ref<const std::string&>(), token))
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
    // Absent arguments become an empty object; present ones are passed on whatever their JSON
    // type, so the command has to check their shape.
    out.args = args == m.end() ? Json::object() : *args;
    return out;
  }
  if (*k == "window") {
    auto op = m.find("op");
    if (op == m.end() || !op->is_string())
      return std::nullopt;
    out.kind = BridgeMessage::Kind::Window;
    out.op = op->get<std::string>();
    // The one operation with a second member; of the url only its being a string is checked here.
    if (out.op == "openLink") {
      auto url = m.find("url");
      if (url == m.end() || !url->is_string())
        return std::nullopt;
      out.url = url->get<std::string>();
      return out;
    }
    // These names must agree with the op calls in page_bridge_script: one added there alone would
    // be refused here.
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

// Has three outcomes: a message, an error to answer with, or neither. The token is compared before
// parsing, so text from a sender without it is never parsed.
PostedMessage read_posted_message(std::string_view given_token, std::string_view kind,
                                  std::string_view text, std::string_view token) {
  PostedMessage out;
  if (!bridge_token_matches(given_token, token))
    return out;
  auto read = platform::parse_json_bounded(text);
  if (!read) {
    out.error = unreadable_message_error(given_token, kind, read.error(), token);
    return out;
  }
  // Valid JSON such as [1] ends here with neither message nor error; setting a member by name on
  // an array would throw.
  if (!read->is_object())
    return out;
  (*read)["t"] = std::string(given_token);
  (*read)["k"] = std::string(kind);
  // t and k were just set from the parameters, replacing members of those names in the text: an
  // invoke whose text says "k":"window" is still read as an invoke.
  out.message = read_bridge_message(*read, token);
  return out;
}

// The value is pasted in unparsed, which keeps its member order but requires complete JSON text:
// [1,2] gives {"ok":true,"value":[1,2]}. An empty value would make an envelope the page cannot
// parse, and its call would be rejected with "no answer".
std::string ok_envelope(std::string_view value_json) {
  return std::string(R"({"ok":true,"value":)") + std::string(value_json) + "}";
}

// The error must likewise be JSON text, such as error_json returns; the page rejects the call's
// promise with the value parsed from it.
std::string error_envelope(std::string_view error_json) {
  return std::string(R"({"ok":false,"error":)") + std::string(error_json) + "}";
}

} // namespace pebblix::shell

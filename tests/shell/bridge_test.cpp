/*
 * Checks which page messages the bridge accepts, what it answers when an invocation can't be read,
 * and what its generated scripts contain. The message tests make a fresh token, then pass in
 * either a parsed object or a token, kind and text held apart, and look for a message, an error
 * text or nothing. Where an error answer is tested by itself, a real parse failure comes first,
 * because its wording is an input to that answer. The last test runs a generated script under node
 * and compares what it posted.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/json_strict.hpp"
#include "support/processes.hpp"

namespace pebblix::shell {
namespace {

// The accepted messages come first, one for each kind, so the refusals further down can't pass
// merely because the reader turns everything away.
TEST(BridgeMessages, OnlyMessagesWithTheTokenAreRead) {
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, new_bridge_token());

  auto invoke = read_bridge_message(
      Json{{"t", token}, {"k", "invoke"}, {"cmd", "load_works"}, {"args", {{"a", 1}}}}, token);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(invoke->command, "load_works");
  EXPECT_EQ(invoke->args, (Json{{"a", 1}}));

  auto drag =
      read_bridge_message(Json{{"t", token}, {"k", "window"}, {"op", "startDragging"}}, token);
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->kind, BridgeMessage::Kind::Window);
  EXPECT_EQ(drag->op, "startDragging");
  auto loaded = read_bridge_message(Json{{"t", token}, {"k", "loaded"}}, token);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->kind, BridgeMessage::Kind::Loaded);

  std::string other = token;
  // Changes the first character to one it can't already be: a token starting with 7 now starts
  // with a, and one starting with a now starts with b. The length stays 64, so only the content
  // can give it away.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // The first five rows fail on the token: absent, empty, one character off, 63 characters long, a
  // number. The next five carry the right token but lack a command, name an unlisted operation,
  // give openLink no text address, or use an unknown kind. The last two aren't objects at all, so
  // they have no members to look up.
  const Json refused[] = {
      Json{{"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", ""}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", other}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", token.substr(1)}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", 12}, {"k", "invoke"}, {"cmd", "force_close"}},
      Json{{"t", token}, {"k", "invoke"}},
      Json{{"t", token}, {"k", "window"}, {"op", "setTitle"}},
      Json{{"t", token}, {"k", "window"}, {"op", "openLink"}},
      Json{{"t", token}, {"k", "window"}, {"op", "openLink"}, {"url", 5}},
      Json{{"t", token}, {"k", "eval"}, {"cmd", "x"}},
      Json::array({token}),
      Json("text"),
  };
  for (const auto& m : refused)
    EXPECT_FALSE(read_bridge_message(m, token)) << m.dump();
  // Here the given and expected tokens are equal, both empty, and the message is still refused.
  // Comparing the two is therefore not enough: an empty expected token must match nothing.
  EXPECT_FALSE(read_bridge_message(Json{{"t", ""}, {"k", "invoke"}, {"cmd", "x"}}, ""));
}

TEST(BridgeMessages, AnAppLinkCarriesItsAddress) {
  const std::string token = new_bridge_token();
  auto link = read_bridge_message(
      Json{{"t", token}, {"k", "window"}, {"op", "openLink"}, {"url", "https://example.org/"}},
      token);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->op, "openLink");
  EXPECT_EQ(link->url, "https://example.org/");
}

// The text of {"t":…,"k":"invoke","cmd":"remember","args":{"text":"\ud800"}} as the page's JSON
// writer gives it: the reader refuses the lone surrogate.
TEST(BridgeMessages, AnUnreadableInvocationWithTheTokenGetsAnErrorAnswer) {
  const std::string token = new_bridge_token();
  std::string reason;
  try {
    (void)Json::parse(R"({"t":")" + token + R"(","k":"invoke","args":{"pin":"2468\ud800"}})");
  } catch (const Json::exception& e) {
    // Copied into a string that outlives the handler, since the text from what() belongs to the
    // exception.
    reason = e.what();
  }
  // Had the parser accepted the lone surrogate, reason would be empty and the checks below would
  // say nothing about a failed parse.
  ASSERT_FALSE(reason.empty());
  auto error = unreadable_message_error(token, "invoke", reason, token);
  ASSERT_TRUE(error);
  Json e = Json::parse(*error);
  ASSERT_TRUE(e.contains("DbOp"));
  EXPECT_TRUE(e["DbOp"].get<std::string>().starts_with("invalid JSON text: parse error")) << *error;
  // The parser's message can quote the input it last read, here the pin's digits. The answer keeps
  // the wording of the failure but must not repeat what the page sent.
  EXPECT_EQ(error->find("2468"), std::string::npos) << *error;
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string given, kind;
  };
  // An answer needs both the right token and the kind invoke; the last two rows have the token and
  // still get nothing.
  const std::vector<Case> dropped = {
      {other, "invoke"}, {"", "invoke"}, {token, "window"}, {token, ""}};
  for (const auto& c : dropped)
    EXPECT_FALSE(unreadable_message_error(c.given, c.kind, reason, token)) << c.kind;
}

// Arguments nested past the reader's bound: the native side answers the message it can read no
// further with the same error the page script gives before posting one (the web view drops a
// message nested deep enough, so the page must not rely on the native answer).
TEST(BridgeMessages, ArgumentsNestedPastTheBoundGetOneErrorOnBothSides) {
  const std::string token = new_bridge_token();
  const size_t n = platform::kMaxJsonDepth; // the message itself is one level more
  // 256 arrays inside the message object make 257 levels, one past the bound.
  auto read = platform::parse_json_bounded(R"({"t":")" + token + R"(","k":"invoke","args":)" +
                                           std::string(n, '[') + std::string(n, ']') + "}");
  ASSERT_FALSE(read);
  auto error = unreadable_message_error(token, "invoke", read.error(), token);
  ASSERT_TRUE(error);
  // Compared as exact text because the page script must hold the same string, checked just below.
  // The 256 is written out here and in the maxDepth check, so a new bound means changing both.
  EXPECT_EQ(*error, R"({"DbOp":"invalid JSON text: nested deeper than 256 levels"})");
  const std::string script = page_bridge_script();
  EXPECT_NE(script.find("const tooDeep = " + *error + ";"), std::string::npos);
  EXPECT_NE(script.find("const maxDepth = 256;"), std::string::npos);
}

// What the bridge's world posts: the token and kind beside the text of the other members, which
// is parsed only once the token matched; the text cannot bring a token or kind of its own.
TEST(BridgeMessages, PostedTextsAreReadOnlyWithTheToken) {
  const std::string token = new_bridge_token();
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string given, kind, text;
    // Both false means the message is dropped without an answer; no row expects both true.
    bool message, error;
  };
  // The text [1] parses but isn't an object, so it gives neither a message nor an error. The row
  // with 300 nested arrays fails on depth, not on syntax.
  const std::vector<Case> cases = {
      {token, "invoke", R"({"cmd":"load_works","args":{"a":1}})", true, false},
      {token, "window", R"({"op":"minimize"})", true, false},
      {token, "loaded", "{}", true, false},
      {token, "invoke", R"({"cmd":"remember","args":{"text":"\ud800"}})", false, true},
      {token, "invoke", std::string(300, '[') + std::string(300, ']'), false, true},
      {token, "window", R"({"op":"close")", false, false}, // unreadable, not an invocation
      {token, "invoke", "[1]", false, false},
      {token, "eval", R"({"cmd":"x"})", false, false},
      {other, "invoke", R"({"cmd":"force_close","args":{}})", false, false},
      {"", "invoke", R"({"cmd":"force_close","args":{}})", false, false},
      {other, "invoke", R"({"t":")" + token + R"(","cmd":"force_close"})", false, false},
      {other, "invoke", "\"", false, false}, // no error answer without the token either
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the nested row's text is 600 long.
    SCOPED_TRACE(c.kind + " " + c.text.substr(0, 60));
    auto r = read_posted_message(c.given, c.kind, c.text, token);
    EXPECT_EQ(r.message.has_value(), c.message);
    EXPECT_EQ(r.error.has_value(), c.error);
  }
  // The text names its own token, kind and operation, yet the result is still an invocation: the
  // values passed beside the text win.
  auto read = read_posted_message(
      token, "invoke", R"({"t":"x","k":"window","op":"close","cmd":"load_works","args":{}})",
      token);
  ASSERT_TRUE(read.message);
  EXPECT_EQ(read.message->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(read.message->command, "load_works");
}

TEST(BridgeMessages, EnvelopesAndScript) {
  // The argument is JSON text and must come back as a nested value, not as a quoted string. In the
  // expected initializer, {1} stands for the array [1].
  EXPECT_EQ(Json::parse(ok_envelope(R"({"a":[1]})")),
            (Json{{"ok", true}, {"value", {{"a", {1}}}}}));
  EXPECT_EQ(Json::parse(error_envelope(R"({"DbOp":"x"})")),
            (Json{{"ok", false}, {"error", {{"DbOp", "x"}}}}));
  // The token and the handler stay in the bridge's world; the page's script has neither.
  const std::string s = bridge_script("00ff");
  EXPECT_NE(s.find("const token = \"00ff\";"), std::string::npos);
  EXPECT_NE(s.find("messageHandlers.pebblix"), std::string::npos);
  EXPECT_NE(s.find("const maxChars = " + std::to_string(kMaxMessageChars) + ";"),
            std::string::npos);
  const std::string page = page_bridge_script();
  EXPECT_NE(page.find("__PEBBLIX__"), std::string::npos);
  EXPECT_EQ(page.find("webkit"), std::string::npos);
  EXPECT_EQ(page.find("postMessage"), std::string::npos);
  // Searched with its quotes, so the bare word elsewhere in the script doesn't count.
  EXPECT_EQ(page.find("\"message\""), std::string::npos);
}

// The saves world's script, on a window as a work's frame has it: it hears the event on the
// window before any listener of the page, and posts each text detail, after the frame's own
// address, at once; nothing else.
TEST(SavesWorldScript, PostsEachTextDetailWithTheFramesAddressAtOnce) {
  struct Row {
    const char* name;
    // The body of a JavaScript function; what it returns becomes the answer in the expected text.
    const char* steps;
    const char* expect;
  };
  // In the first row, during is read between the two sends, so an answer of 1 shows the first post
  // had happened before send returned. The bound is the 8 passed to saves_world_script below:
  // eight characters are posted, nine are not.
  const std::vector<Row> rows = {
      {"a text, posted while the page's call runs",
       R"(send("one"); const during = posted.length; send("two"); return during;)",
       R"({"posted":["asset://localhost/w/index.html?t=1\none","asset://localhost/w/index.html?t=1\ntwo"],"answer":1})"},
      {"an object, a number, nothing: none", R"(send({ a: 1 }); send(5); send(); return 0;)",
       R"({"posted":[],"answer":0})"},
      {"a text at the bound, and one past it",
       R"(send("x".repeat(8)); send("x".repeat(9)); return 0;)",
       R"({"posted":["asset://localhost/w/index.html?t=1\nxxxxxxxx"],"answer":0})"},
      {"another event: none",
       R"(window.dispatchEvent(new CustomEvent("other", { detail: "x" })); return 0;)",
       R"({"posted":[],"answer":0})"},
      {"heard before the page's own listeners, which cannot stop it",
       R"(window.addEventListener("change-event", (e) => e.stopImmediatePropagation(), true);
          send("kept"); return 0;)",
       R"({"posted":["asset://localhost/w/index.html?t=1\nkept"],"answer":0})"},
      {"the address the document was served as, whatever its history says since",
       R"(window.location.href = "asset://localhost/other/index.html"; send("here"); return 0;)",
       R"({"posted":["asset://localhost/w/index.html?t=1\nhere"],"answer":0})"},
      {"a handler that throws leaves the page's call alone",
       R"(state.fail = true; send("lost"); return "went on";)",
       R"({"posted":[],"answer":"went on"})"},
  };
  Json steps = Json::array();
  for (const Row& r : rows)
    steps.push_back(r.steps);
  // Each step gets a new window, so no listener or post carries over. The script runs before the
  // step does, which puts its listener ahead of the page's and lets it see the address before a
  // step changes it.
  const std::string driver = R"JS(
const vm = require("vm");
const [script, steps] = [process.argv[1], JSON.parse(process.argv[2])];
const out = [];
for (const step of steps) {
  const posted = [];
  const window = new EventTarget();
  const state = { fail: false };
  const dispatch = window.dispatchEvent.bind(window);
  window.location = { href: "asset://localhost/w/index.html?t=1" };
  window.webkit = { messageHandlers: { pebblix_saves: { postMessage(m) {
    if (state.fail) throw new Error("gone");
    posted.push(m);
  } } } };
  const w = { window, CustomEvent };
  vm.createContext(w);
  vm.runInContext("var location = window.location;" + script, w);
  const send = (detail) => dispatch(new CustomEvent("change-event", { detail }));
  const run = new Function("window", "send", "posted", "CustomEvent", "state", step);
  const answer = run(window, send, posted, CustomEvent, state);
  out.push(JSON.stringify({ posted, answer }));
}
process.stdout.write(JSON.stringify(out));
)JS";
  // The output is an array of strings, each itself JSON text. They are compared as text, so the
  // order of posted and answer matters too.
  const Json got =
      Json::parse(test::node_output(driver, {saves_world_script("change-event", 8), steps.dump()}));
  // Stops the test on a wrong count, because results are matched to rows by index.
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(got[i].get<std::string>(), rows[i].expect) << rows[i].name;
}

} // namespace
} // namespace pebblix::shell

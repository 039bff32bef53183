#include "works/kv_shim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

// A policy as a browser reads it, as far as a work's policies go: each directive's sources, the
// directive that governs a kind of load (its fallbacks), and whether a source matches an address.
// 'self' matches nothing: the frame's sandbox makes its origin opaque.
using Policy = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> split_on(std::string_view text, char by) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find(by, at), text.size());
    if (end > at)
      out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Policy read_policy(std::string_view text) {
  Policy p;
  for (const auto& directive : split_on(text, ';')) {
    auto words = split_on(directive, ' ');
    if (!words.empty() && !p.contains(words[0])) // the first of a name counts
      p[words[0]].assign(words.begin() + 1, words.end());
  }
  return p;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool source_matches(std::string_view source, std::string_view url) {
  if (source.starts_with('\''))
    return false; // 'none', 'unsafe-inline', and 'self' of an opaque origin
  const size_t colon = url.find(':');
  if (source.ends_with(':'))
    return url.substr(0, colon + 1) == source;
  // scheme://host/path: the same scheme and host, and the path a prefix when it ends in "/"
  const size_t s_host = source.find("://"), u_host = url.find("://");
  if (s_host == std::string_view::npos || u_host == std::string_view::npos)
    return false;
  const size_t s_path = source.find('/', s_host + 3), u_path = url.find('/', u_host + 3);
  if (source.substr(0, s_path) != url.substr(0, u_path))
    return false;
  const std::string want = std::string(source.substr(s_path));
  const std::string_view path = url.substr(u_path, url.find_first_of("?#") - u_path);
  const auto pieces = [](std::string_view p) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = p.find('/', at)) != std::string_view::npos; at = end + 1)
      out.push_back(percent_decoded(p.substr(at, end - at)));
    out.push_back(percent_decoded(p.substr(at)));
    return out;
  };
  auto a = pieces(want), b = pieces(path);
  if (!want.ends_with('/'))
    return a == b;
  a.pop_back(); // the empty piece after the final "/"
  return b.size() > a.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool allows(const Policy& p, std::string_view directive, std::string_view url) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> fallbacks = {
      {"script-src", {"script-src", "default-src"}},
      {"style-src", {"style-src", "default-src"}},
      {"img-src", {"img-src", "default-src"}},
      {"media-src", {"media-src", "default-src"}},
      {"font-src", {"font-src", "default-src"}},
      {"connect-src", {"connect-src", "default-src"}},
      {"frame-src", {"frame-src", "child-src", "default-src"}},
      {"worker-src", {"worker-src", "child-src", "script-src", "default-src"}},
      {"object-src", {"object-src", "default-src"}},
      {"manifest-src", {"manifest-src", "default-src"}},
  };
  for (const auto& name : fallbacks.find(directive)->second)
    if (auto it = p.find(name); it != p.end())
      return std::ranges::any_of(it->second,
                                 [&](const std::string& s) { return source_matches(s, url); });
  return true; // nothing governs it
}

// What a work's page may load, directive by directive: the tag and the header are both
// enforced, so a load goes only when both allow it. From its own folder (and below): scripts,
// styles, fonts, frames, reads, pictures and sounds; never another work's, the works root's or a
// folder whose name begins with its own; data: and blob: addresses for pictures, sounds and fonts;
// and nothing of the network, whichever policy is asked.
// The page's side refuses a change by the same bounds as the store: a change the shim let
// through would be refused by the program after the page was told it was saved.
TEST(KvShim, ThePagesBoundsAreTheStores) {
  const std::string shim = kv_shim("{}", "0123456789abcdef0123456789abcdef");
  for (const std::string& bound : {"k.length > " + std::to_string(kKvMaxKeyBytes),
                                   "bytes(k) > " + std::to_string(kKvMaxKeyBytes),
                                   "v.length > " + std::to_string(kKvMaxValueBytes),
                                   "bytes(v) > " + std::to_string(kKvMaxValueBytes),
                                   "size() >= " + std::to_string(kKvMaxKeys)})
    EXPECT_NE(shim.find(bound), std::string::npos) << bound;
}

TEST(ContentPolicy, AllowsAWorkItsOwnFolderAndRefusesTheRest) {
  EXPECT_EQ(content_policy_tag(), "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                      std::string(kContentPolicy) + "\">");
  const std::string own = "asset://localhost//home/u/Pebblix/game/";
  const std::string other = "asset://localhost//home/u/Pebblix/other/";
  const std::string root = "asset://localhost//home/u/Pebblix/";
  const std::string prefix = "asset://localhost//home/u/Pebblix/game2/";
  const Policy header = read_policy(page_content_policy("/home/u/Pebblix/game"));
  const Policy tag = read_policy(kContentPolicy);
  enum Net { Local, Network };
  const struct Row {
    std::string_view directive;
    std::string url;
    bool allowed;
    Net net = Local;
  } rows[] = {
      {"script-src", own + "game.js", true},
      {"script-src", own + "levels/deep.js", true},
      {"script-src", own + "game.js?v=2#x", true},
      {"script-src", other + "x.js", false},
      {"script-src", root + "top.js", false},
      {"script-src", prefix + "x.js", false},
      {"script-src", "https://example.com/x.js", false, Network},
      {"worker-src", own + "worker.js", true},
      {"worker-src", other + "worker.js", false},
      {"style-src", own + "style.css", true},
      {"style-src", other + "s.css", false},
      {"style-src", "http://127.0.0.1:8080/s.css", false, Network},
      {"connect-src", own + "levels.json", true},
      {"connect-src", own + "data/questions.json", true},
      {"connect-src", own + "sfx/hit.wav", true},
      {"connect-src", other + "x.json", false},
      {"connect-src", root + "top.json", false},
      {"connect-src", prefix + "x.json", false},
      {"connect-src", "asset://localhost/" + std::string("%2Fhome%2Fu%2FPebblix%2Fother%2Fx.json"),
       false},
      {"connect-src", "pebblix://localhost/index.html", false},
      {"connect-src", "https://example.com/x.json", false, Network},
      {"connect-src", "http://127.0.0.1:8080/", false, Network},
      {"connect-src", "ws://127.0.0.1:8080/", false, Network},
      {"font-src", own + "fonts/pixel.woff2", true},
      {"font-src", own + "icons.ttf", true},
      {"font-src", "data:font/woff2;base64,AAAA", true},
      {"font-src", other + "f.woff", false},
      {"font-src", root + "f.woff", false},
      {"font-src", "https://fonts.example.com/f.woff2", false, Network},
      {"frame-src", own + "changelog.html", true},
      {"frame-src", own + "help/index.html", true},
      {"frame-src", other + "index.html", false},
      {"frame-src", root + "index.html", false},
      {"frame-src", "https://example.com/", false, Network},
      {"img-src", own + "pic.png", true},
      {"img-src", own + "art/sprites/hero.png?v=3", true},
      {"img-src", other + "pic.png", false},
      {"img-src", root + "pic.png", false},
      {"img-src", prefix + "pic.png", false},
      {"img-src", "asset://localhost/" + std::string("%2Fhome%2Fu%2FPebblix%2Fother%2Fpic.png"),
       false},
      {"img-src", "data:image/png;base64,AAAA", true},
      {"img-src", "blob:null/6c4d5a2e-1f0b-4c1e-9f7a-2b8d3e4f5a6b", true},
      {"img-src", "https://example.com/pic.png", false, Network},
      {"media-src", own + "sfx/hit.wav", true},
      {"media-src", own + "captions/en.vtt", true},
      {"media-src", other + "boom.wav", false},
      {"media-src", root + "top.wav", false},
      {"media-src", prefix + "boom.wav", false},
      {"media-src", "data:audio/wav;base64,AAAA", true},
      {"media-src", "blob:null/6c4d5a2e-1f0b-4c1e-9f7a-2b8d3e4f5a6b", true},
      {"media-src", "https://example.com/a.mp3", false, Network},
      {"object-src", own + "x.swf", false},
      {"object-src", "https://example.com/x.swf", false, Network},
      {"manifest-src", "https://example.com/m.json", false, Network},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.directive) + " " + row.url);
    EXPECT_EQ(allows(header, row.directive, row.url) && allows(tag, row.directive, row.url),
              row.allowed);
    if (row.net == Network) {
      EXPECT_FALSE(allows(header, row.directive, row.url));
      EXPECT_FALSE(allows(tag, row.directive, row.url));
    }
  }
}

// The header of a page: its folder's address as the source of its scripts, styles, reads, fonts,
// frames, pictures and sounds, every byte of a name that could end a source or a directive (";",
// ",", white space, quotes) or read as an escape ("%") encoded, one trailing "/", the rest of the
// policy as the tag says.
TEST(ContentPolicy, APageIsServedScriptsAndStylesOfItsOwnFolderOnly) {
  struct Row {
    std::string folder, source;
  } rows[] = {
      {"/home/u/Pebblix/game", "asset://localhost//home/u/Pebblix/game/"},
      {"/home/u/Pebblix/game/", "asset://localhost//home/u/Pebblix/game/"},
      {"/home/u/Pebblix", "asset://localhost//home/u/Pebblix/"},
      {"/home/u/Pebblix/a;script-src *", "asset://localhost//home/u/Pebblix/a%3Bscript-src%20%2A/"},
      {"/home/u/Pebblix/a, b", "asset://localhost//home/u/Pebblix/a%2C%20b/"},
      {"/home/u/Pebblix/it's \"x\"", "asset://localhost//home/u/Pebblix/it%27s%20%22x%22/"},
      {"/home/u/Pebblix/100%25", "asset://localhost//home/u/Pebblix/100%2525/"},
      {"/home/u/Pebblix/a\tb\nc\\d", "asset://localhost//home/u/Pebblix/a%09b%0Ac%5Cd/"},
      {"/home/u/Pebblix/a?b#c", "asset://localhost//home/u/Pebblix/a%3Fb%23c/"},
      {"/home/u/Pebblix/我的游戏",
       "asset://localhost//home/u/Pebblix/%E6%88%91%E7%9A%84%E6%B8%B8%E6%88%8F/"},
      {"/home/u/Pebblix/v1.2_~x-y", "asset://localhost//home/u/Pebblix/v1.2_~x-y/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(asset_folder_source(row.folder), row.source);
    const std::string policy = page_content_policy(row.folder);
    // Nothing of the name adds a directive or a source, or breaks the one it is in.
    std::vector<std::string> names;
    for (const auto& directive : split_on(policy, ';'))
      names.push_back(split_on(directive, ' ').at(0));
    EXPECT_EQ(names,
              (std::vector<std::string>{"default-src", "script-src", "connect-src", "font-src",
                                        "frame-src", "img-src", "media-src", "style-src"}));
    const Policy p = read_policy(policy);
    const std::vector<std::string> own{row.source};
    EXPECT_EQ(p.at("script-src"), (std::vector<std::string>{"'unsafe-inline'", row.source}));
    EXPECT_EQ(p.at("style-src"), p.at("script-src"));
    EXPECT_EQ(p.at("connect-src"), own);
    EXPECT_EQ(p.at("frame-src"), own);
    EXPECT_EQ(p.at("font-src"), (std::vector<std::string>{row.source, "data:", "blob:"}));
    EXPECT_EQ(p.at("img-src"), p.at("font-src"));
    EXPECT_EQ(p.at("media-src"), p.at("font-src"));
    EXPECT_EQ(p.at("default-src"), read_policy(kContentPolicy).at("default-src"));
    EXPECT_EQ(policy.find_first_of("\"\t\n\\,"), std::string::npos);
  }
}

// The tag's text is what pages on disk carry, and every text a page was ever given stays known, so
// that it is served as the current one: a change of the policy moves this row's text among the
// earlier ones.
TEST(ContentPolicy, TheTextsPagesCarryAreFrozen) {
  EXPECT_EQ(kContentPolicy,
            "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline' asset:; "
            "connect-src asset:; font-src asset: data: blob:; frame-src asset:; img-src 'self' "
            "asset: data: blob:; media-src 'self' asset: data: blob:; style-src 'unsafe-inline' "
            "asset:;");
  const std::string_view earlier[] = {
      "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline' asset:; "
      "connect-src 'none'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: "
      "blob:; style-src 'unsafe-inline' asset:;",
      "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
      "'none'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; style-src "
      "'unsafe-inline';",
      "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
      "'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src "
      "'unsafe-inline';",
  };
  // Each served as the current one: ServeWorkPage.SeedsTheShimFromTheCurrentStore.
  EXPECT_TRUE(std::ranges::equal(kEarlierContentPolicies, earlier));
}

// A page as it was written under an earlier policy (the oldest by default): its tag, then the
// shim.
std::string earlier_page(std::string_view body, std::string_view seed,
                         std::string_view policy = kEarlierContentPolicies.back()) {
  return "<html><head>\n" + content_policy_tag(policy) + "\n" + kv_shim(seed) + "</head>" +
         std::string(body) + "</html>";
}

TEST(Shim, StartsWithTheMarkerAndEndsWithTheScript) {
  std::string s = kv_shim("{}");
  EXPECT_TRUE(s.starts_with("<!-- pebblix-kv-shim -->\n<script>"));
  EXPECT_TRUE(s.ends_with("</script>"));
  EXPECT_EQ(s.find("__KV_JSON__"), std::string::npos);
  EXPECT_EQ(s.find("</script>"), s.size() - 9);
}

TEST(Inject, InsertionTable) {
  const std::string block = content_policy_tag() + "\n" + kv_shim("{}");
  struct Case {
    std::string html, expect;
  };
  const std::vector<Case> cases = {
      {"<html><head><title>t</title></head><body></body></html>",
       "<html><head>\n" + block + "<title>t</title></head><body></body></html>"},
      {"<html lang=\"en\"><body>x</body></html>",
       "<html lang=\"en\">\n<head>" + block + "</head><body>x</body></html>"},
      // No "<head>" or "<html": after the last token that can stand before any element, so the
      // doctype stays first.
      {"<!doctype html><HTML><HEAD></HEAD></HTML>",
       "<!doctype html><HTML><HEAD>" + block + "\n</HEAD></HTML>"},
      {"<html><HEAD></HEAD></html>", "<html>\n<head>" + block + "</head><HEAD></HEAD></html>"},
      {"<div>only</div>", block + "\n<div>only</div>"},
      {"<html", block + "\n<html"},
      {"", block + "\n"},
      // Nothing of the page runs before the policy: a script before <head> keeps it out.
      {"<!DOCTYPE html>\n<script>go()</script><html><head></head></html>",
       "<!DOCTYPE html>" + block + "\n\n<script>go()</script><html><head></head></html>"},
      {"<html><script>go()</script><head></head></html>",
       "<html>\n<head>" + block + "</head><script>go()</script><head></head></html>"},
      {"<meta charset=utf-8><html><head>", block + "\n<meta charset=utf-8><html><head>"},
      // Tags and comments as the browser reads them.
      {"<html data-x=\"a>b\" lang=en><head>x",
       "<html data-x=\"a>b\" lang=en><head>\n" + block + "x"},
      {"<html a='>'><body>", "<html a='>'>\n<head>" + block + "</head><body>"},
      {"<!--><script>go()</script>--><head>", "<!-->" + block + "\n<script>go()</script>--><head>"},
      {"<!---><p>", "<!--->" + block + "\n<p>"},
      {"<!-- <head> --!><html><head>", "<!-- <head> --!><html><head>\n" + block},
      {"<!-- never closed <head>", block + "\n<!-- never closed <head>"},
      {"<?xml version=\"1.0\"?><!DOCTYPE html><htmlx><head>",
       "<?xml version=\"1.0\"?><!DOCTYPE html>" + block + "\n<htmlx><head>"},
      {"\xEF\xBB\xBF<p>", "\xEF\xBB\xBF" + block + "\n<p>"},
      {"\xEF\xBB\xBF<!doctype html>\n<html>\n<head>\n<title>",
       "\xEF\xBB\xBF<!doctype html>\n<html>\n<head>\n" + block + "\n<title>"},
      {"<head lang=x><p>", "<head lang=x>" + block + "\n<p>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inject_csp_and_kv_shim(c.html, "{}"), c.expect) << c.html;
}

// The head is looked for in the first kHeadScanBytes only; a run that goes on past them ends
// before the token it breaks.
TEST(Inject, HeadIsFoundWithinItsBound) {
  const std::string block = content_policy_tag() + "\n" + kv_shim("{}");
  const std::string long_comment = "<!--" + std::string(kHeadScanBytes, 'c') + "-->";
  EXPECT_EQ(inject_csp_and_kv_shim("<html>" + long_comment + "<head>", "{}"),
            "<html>\n<head>" + block + "</head>" + long_comment + "<head>");
  const std::string spaces(kHeadScanBytes + 10, ' ');
  EXPECT_EQ(inject_csp_and_kv_shim("<!doctype html>" + spaces + "<head>", "{}"),
            "<!doctype html>" + block + "\n" + spaces + "<head>");
}

TEST(Inject, SeedIsEscapedSoItCannotLeaveTheScript) {
  EXPECT_EQ(escape_kv_seed(R"({"a":"</script><!--<script $&"})"),
            R"({"a":"<\/script><\!--<\script $&"})");
  // Every end tag, not just the first of a value.
  std::string page = inject_csp_and_kv_shim("<head>", R"({"a":"</script>x</script>"})");
  size_t mark = page.find(kShimMarker);
  // The first end tag after the marker is the shim's own.
  EXPECT_EQ(page.find("</script>", mark), page.size() - 9);
  // A store full of markup is escaped in one pass: 16 MB of it in far less than the bound, which
  // only an escape that shifts the rest of the text at each match misses.
  std::string markup, want;
  while (markup.size() < (16u << 20)) {
    markup += "<b>x</b><!--<script";
    want += R"(<b>x<\/b><\!--<\script)";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(escape_kv_seed(markup) == want);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Runs the real shim text in a Node vm context whose window, document, parent and top are stubs,
// and gives what the page saw (once the page's task and its microtasks are done; a script that
// gives a promise: once it settles), what it posted to the app page (the top window: a work's
// sub-page in a frame of the work's own posts there too), and the changes it dispatched on its
// window, each the event's detail text. `before` runs in that context ahead of the shim.
std::string run_shim_in_node(const std::string& page, const std::string& page_script,
                             const std::string& before = "") {
  const fs::path page_file = pebblix::test::current_home().root() / "page.html";
  write_text(page_file, page);
  const std::string driver = R"JS(
const fs = require("fs"), vm = require("vm");
const html = fs.readFileSync(process.argv[1], "utf8");
const mark = html.indexOf("<!-- pebblix-kv-shim -->");
const open = html.indexOf("<script>", mark) + "<script>".length;
const close = html.indexOf("</script>", open);
const posted = [], changes = [];
let page = null; // the page's window, as its scripts see it
function EventTarget() {}
EventTarget.prototype.dispatchEvent = function (e) {
  changes.push(this === page && e.type === "pebblix-kv" ? e.detail : ["other", e.type, e.detail]);
  return true;
};
function CustomEvent(type, init) { this.type = type; this.detail = init && init.detail; }
const sandbox = {
  document: { readyState: "complete", addEventListener(ev, f) { sandbox.__listener = [ev, f]; } },
  top: { postMessage(msg, origin) { posted.push([msg, origin]); } },
  parent: { postMessage(msg) { posted.push(["to the parent", msg]); } },
  DOMException, EventTarget, CustomEvent, setTimeout, changes,
};
sandbox.window = sandbox;
vm.createContext(sandbox);
page = vm.runInContext("window", sandbox);
if (process.argv[3]) vm.runInContext(process.argv[3], sandbox);
vm.runInContext(html.slice(open, close), sandbox);
const result = vm.runInContext(process.argv[2], sandbox);
if (sandbox.__listener) { sandbox.__listener[1](); posted.push(["listener:" + sandbox.__listener[0]]); }
Promise.resolve(result).then((seen) =>
  setImmediate(() => process.stdout.write(JSON.stringify({ seen, posted, changes }))));
)JS";
  return pebblix::test::node_output(driver, {page_file.string(), page_script, before});
}

// The id pages are served with in these rows, and a page seeded with `store_json` under it.
constexpr std::string_view kPage = "ab";
std::string page_with_id(std::string_view store_json, std::string_view id = kPage) {
  return "<html><head>\n" + kv_shim(store_json, id) + "</head></html>";
}
// The detail the shim dispatches for a change of page `kPage`.
std::string change_text(std::string_view rest) {
  return R"({"page":")" + std::string(kPage) + "\"," + std::string(rest) + "}";
}

TEST(ShimInNode, SeedRoundTripsAndChangesHaveTheirExactShapes) {
  KvStore kv = KvStore::object();
  kv["end"] = "</script>";
  kv["comment"] = "<!--";
  kv["open"] = "<script";
  kv["dollar"] = "$&$1$$";
  kv["num"] = 7; // a non-string value the file already held
  const std::string script = R"JS(
    const out = [localStorage.getItem("end"), localStorage.getItem("comment"),
                 localStorage.getItem("open"), localStorage.getItem("dollar"),
                 localStorage.getItem("num"), localStorage.getItem("missing"),
                 localStorage.length, sessionStorage === localStorage,
                 window.__PEBBLIX_KV__.end];
    localStorage.setItem("k", 5);
    localStorage.setItem("q\"\n", "\\\"</script>");
    localStorage.removeItem("end");
    out.push(localStorage.key(0), localStorage.key(99));
    localStorage.clear();
    out.push(localStorage.length);
    out;
  )JS";
  const Json out = Json::parse(run_shim_in_node(page_with_id(kv_store_text(kv)), script));
  EXPECT_EQ(out["seen"], Json::parse(R"(["</script>","<!--","<script","$&$1$$","7",null,5,true,
                                         "</script>","comment",null,0])"));
  EXPECT_EQ(out["posted"],
            Json::parse(R"([[{"type":"pebblix_iframe","kind":"loaded","page":"ab"},"*"]])"));
  // What the program reads: each change's detail, as strict JSON, one per change in its order.
  EXPECT_EQ(out["changes"],
            Json({change_text(R"("kind":"set","key":"k","value":"5")"),
                  change_text(R"("kind":"set","key":"q\"\n","value":"\\\"</script>")"),
                  change_text(R"("kind":"del","key":"end")"), change_text(R"("kind":"clear")")}));
  for (const auto& text : out["changes"]) {
    auto change = read_kv_change(text.get<std::string>());
    ASSERT_TRUE(change && change->op) << text;
    EXPECT_EQ(change->page, kPage);
  }
  auto second = read_kv_change(out["changes"][1].get<std::string>());
  EXPECT_EQ(second->op->key, "q\"\n");
  EXPECT_EQ(second->op->value, "\\\"</script>");
}

// A text cut inside a surrogate pair is kept as an encoder writes it: every lone half, of a key
// or a value, becomes U+FFFD before it is kept and sent; pairs stay. The same where the engine
// has no String.prototype.toWellFormed.
TEST(ShimInNode, LoneSurrogatesBecomeTheReplacementCharacter) {
  const std::string script = R"JS(
    localStorage.setItem("name", "Mia\u{1F600}".slice(0, 4));
    localStorage.setItem("k\ud800", "\udc00a\ud800\ud800\udc00b\udc00\udc00");
    localStorage.setItem("pair", "\u{1F600}");
    [localStorage.getItem("name"), localStorage.getItem("k\ud800"), localStorage.key(1),
     localStorage.getItem("pair").length];
  )JS";
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  const std::string value = r + "a" + r + "\xF0\x90\x80\x80" + "b" + r + r;
  const Json want = {
      {"seen", {"Mia" + r, value, "k" + r, 2}},
      {"changes",
       {change_text(R"("kind":"set","key":"name","value":"Mia)" + r + "\""),
        change_text(R"("kind":"set","key":"k)" + r + R"(","value":")" + value + "\""),
        change_text(R"("kind":"set","key":"pair","value":")"
                    "\xF0\x9F\x98\x80\"")}}};
  for (const char* before : {"", "delete String.prototype.toWellFormed;"}) {
    Json out = Json::parse(run_shim_in_node(page_with_id("{}"), script, before));
    out.erase("posted");
    EXPECT_EQ(out, want) << "before the shim: " << before;
  }
}

// A served page's id goes with its heartbeat and every change; a page without one (not of the
// shown work) sends no change at all.
TEST(ShimInNode, EveryChangeCarriesThePageIdItWasServedWith) {
  fs::path dir = make_work("with-id");
  const std::string id = "00ff" + std::string(28, 'a');
  const std::string script = R"JS(
    localStorage.setItem("a", "1");
    localStorage.removeItem("a");
    localStorage.clear();
    0;
  )JS";
  const Json with =
      Json::parse(run_shim_in_node(serve_work_page({dir, id}, "<head>", paths()), script));
  EXPECT_EQ(with["posted"], Json::parse(R"([[{"type":"pebblix_iframe","kind":"loaded","page":")" +
                                        id + R"("},"*"]])"));
  EXPECT_EQ(with["changes"], Json({R"({"page":")" + id + R"(","kind":"set","key":"a","value":"1"})",
                                   R"({"page":")" + id + R"(","kind":"del","key":"a"})",
                                   R"({"page":")" + id + R"(","kind":"clear"})"}));
  const Json without =
      Json::parse(run_shim_in_node(serve_work_page({dir}, "<head>", paths()), script));
  EXPECT_EQ(without["posted"],
            Json::parse(R"([[{"type":"pebblix_iframe","kind":"loaded","page":null},"*"]])"));
  EXPECT_EQ(without["changes"], Json::array());
  // An id is only ever hex; even so it is written as an escaped literal.
  EXPECT_NE(kv_shim("{}", "</script>").find(R"(var page = "<\/script>";)"), std::string::npos);
  EXPECT_NE(kv_shim("{}").find("var page = null;"), std::string::npos);
}

// A seed from the page's seed script: the shim takes what that script left and leaves nothing of
// it to the page. A page whose script did not come (refused, not found) starts empty, says so
// once, and sends none of its changes: they would write over what it could not read. Served so
// once the seed is past the inline bound, by a relative address in the page's folder.
TEST(ShimInNode, ASeedFromItsScriptIsTakenAtOnceAndAPageWithoutItSavesNothing) {
  KvStore kv = KvStore::object();
  kv["end"] = "</script><!--<script";
  kv["__proto__"] = "7";
  const std::string id = "00ff" + std::string(28, 'a');
  const std::string page = "<head>" + kv_shim_from_script(id);
  const std::string script = R"JS(
    const out = [localStorage.getItem("end"), localStorage.getItem("__proto__"), localStorage.length,
                 typeof window.__PEBBLIX_KV_SEED__, "__PEBBLIX_KV_SEED__" in window];
    localStorage.setItem("best", "1");
    localStorage.removeItem("end");
    localStorage.clear();
    out.push(localStorage.getItem("best"), localStorage.length);
    out;
  )JS";
  const Json seeded = Json::parse(
      run_shim_in_node(page, script, kv_seed_script(kv_seed_literal(kv_store_text(kv)))));
  EXPECT_EQ(seeded["seen"],
            Json::parse(R"(["</script><!--<script","7",2,"undefined",false,null,0])"));
  EXPECT_EQ(seeded["changes"].size(), 3u);
  const Json unseeded = Json::parse(run_shim_in_node(page, script));
  EXPECT_EQ(unseeded["seen"], Json::parse(R"([null,null,0,"undefined",false,null,0])"))
      << "the page works on, from nothing";
  EXPECT_EQ(unseeded["changes"], Json({R"({"page":")" + id + R"(","kind":"unseeded"})"}));
  auto said = read_kv_change(unseeded["changes"][0].get<std::string>());
  ASSERT_TRUE(said);
  EXPECT_EQ(said->page, id);
  EXPECT_FALSE(said->op);
  // Something else the page's own script left under that name is no seed either.
  const Json forged =
      Json::parse(run_shim_in_node(page, script, "window.__PEBBLIX_KV_SEED__ = 5;"));
  EXPECT_EQ(forged["changes"], unseeded["changes"]);

  EXPECT_EQ(kv_shim_from_script(id).find("<script src=\"" + seed_script_name(id) +
                                         "\"></script>\n" + std::string(kShimMarker)),
            0u);
  EXPECT_EQ(page_id_of_seed_script(seed_script_name(id)), id);

  fs::path dir = make_work("large");
  KvStore large = KvStore::object();
  for (int i = 0; kv_store_text(large).size() <= kInlineSeedBytes; ++i)
    large["k" + std::to_string(i)] = std::string(60000, 'x');
  write_text(dir / ".pebblix-kv.json", kv_store_text(large));
  EXPECT_EQ(serve_work_page({dir, id}, "<head>", paths()),
            "<head>\n" + content_policy_tag() + "\n" + kv_shim_from_script(id));
  // Without an id (not the shown work's page, a share card): inline, whatever the size.
  EXPECT_EQ(serve_work_page({dir}, "<head>", paths()),
            "<head>\n" + content_policy_tag() + "\n" + kv_shim(kv_store_text(large)));
}

// Keys that name what an object inherits are stored, seeded and read back like any other, and
// none of them changes how the store behaves.
TEST(ShimInNode, EveryKeyRoundTripsThroughTheSeed) {
  KvStore kv = KvStore::object();
  for (const char* k : {"__proto__", "constructor", "hasOwnProperty", "toString", "valueOf"})
    kv[k] = std::string("v-") + k;
  kv["plain"] = "p";
  const std::string seed = kv_store_text(kv);
  EXPECT_EQ(seed.find("\"__proto__\":\"v-__proto__\""), 1u); // the C++ side keeps the key
  const std::string script = R"JS(
    const kv = window.__PEBBLIX_KV__;
    const out = [Object.getPrototypeOf(kv), Object.keys(kv).sort().join(","),
                 localStorage.getItem("__proto__"), localStorage.getItem("constructor"),
                 localStorage.getItem("hasOwnProperty"), kv.__proto__, kv.hasOwnProperty,
                 localStorage.getItem("missing"), localStorage.length];
    localStorage.removeItem("__proto__");
    out.push(localStorage.getItem("__proto__"), localStorage.length);
    localStorage.setItem("__proto__", "again");
    out.push(localStorage.getItem("__proto__"), Object.getPrototypeOf(kv), localStorage.key(99));
    out;
  )JS";
  const Json out = Json::parse(run_shim_in_node(page_with_id(seed), script));
  EXPECT_EQ(out["seen"],
            Json::parse(R"([null,"__proto__,constructor,hasOwnProperty,plain,toString,valueOf",
              "v-__proto__","v-constructor","v-hasOwnProperty","v-__proto__","v-hasOwnProperty",
              null,6,null,5,"again",null,null])"));
  EXPECT_EQ(out["changes"],
            Json({change_text(R"("kind":"del","key":"__proto__")"),
                  change_text(R"("kind":"set","key":"__proto__","value":"again")")}));
}

// What the store would refuse, the page refuses as browser storage does: setItem throws a
// QuotaExceededError, keeps nothing and sends nothing.
TEST(ShimInNode, SavesPastTheLimitsThrowAndAreNotSent) {
  KvStore kv = KvStore::object();
  for (int i = 0; i < 1023; ++i)
    kv["k" + std::to_string(i)] = "v";
  const std::string script = R"JS(
    const tries = [
      ["key of 513 bytes", "k".repeat(513), "v"],
      ["key of 171 three-byte characters", "中".repeat(171), "v"],
      ["value of 65,537 bytes", "big", "v".repeat(65537)],
      ["value of 21,846 three-byte characters", "big", "中".repeat(21846)],
      ["value with pairs", "big", "😀".repeat(16385)],
      ["the 1,024th key", "last", "v"],
      ["the 1,025th key", "over", "v"],
      ["an existing key at 1,024", "k0", "w"],
    ];
    const out = [];
    for (const [what, k, v] of tries) {
      try {
        localStorage.setItem(k, v);
        out.push(what + ": kept " + (localStorage.getItem(k) === v));
      } catch (e) {
        out.push(what + ": " + e.name + " " + (e instanceof DOMException) + " " + e.code + " " +
                 (localStorage.getItem(k) === v));
      }
    }
    localStorage.removeItem("k1");
    localStorage.setItem("roomy", "again");
    out.push(localStorage.length, localStorage.getItem("roomy"), localStorage.getItem("k0"));
    out.push("中".repeat(170).length, "v".repeat(65536).length);
    localStorage.removeItem("roomy");
    localStorage.setItem("k".repeat(512), "中".repeat(21845) + "v");
    out.push(localStorage.length);
    out;
  )JS";
  const Json out = Json::parse(run_shim_in_node(page_with_id(kv_store_text(kv)), script));
  EXPECT_EQ(out["seen"], Json::parse(R"(["key of 513 bytes: QuotaExceededError true 22 false",
    "key of 171 three-byte characters: QuotaExceededError true 22 false",
    "value of 65,537 bytes: QuotaExceededError true 22 false",
    "value of 21,846 three-byte characters: QuotaExceededError true 22 false",
    "value with pairs: QuotaExceededError true 22 false",
    "the 1,024th key: kept true",
    "the 1,025th key: QuotaExceededError true 22 false",
    "an existing key at 1,024: QuotaExceededError true 22 false",
    1024,"again","v",170,65536,1024])"));
  // Only what was kept went out: the 1,024th key, the del, the set after it, and the last pair,
  // which the program takes as its command would.
  ASSERT_EQ(out["changes"].size(), 5u) << out["changes"].dump().substr(0, 2000);
  EXPECT_EQ(out["changes"][0], change_text(R"("kind":"set","key":"last","value":"v")"));
  EXPECT_EQ(out["changes"][1], change_text(R"("kind":"del","key":"k1")"));
  EXPECT_EQ(out["changes"][2], change_text(R"("kind":"set","key":"roomy","value":"again")"));
  EXPECT_EQ(out["changes"][3], change_text(R"("kind":"del","key":"roomy")"));
  auto last = read_kv_change(out["changes"][4].get<std::string>());
  ASSERT_TRUE(last && last->op);
  EXPECT_EQ(last->op->key.size(), kKvMaxKeyBytes);
  EXPECT_EQ(last->op->value.size(), kKvMaxValueBytes);
}

// The page's storage behaves as Storage does, by properties as by its methods. Each row runs in
// a fresh page seeded with {"coins":"9"}: what it saw, then the ops it sent.
TEST(ShimInNode, BehavesAsStorage) {
  struct Row {
    const char* name;
    const char* script;
    const char* expect;
  };
  const std::vector<Row> rows = {
      {"a stored key reads as a property",
       R"(localStorage.setItem("coins", "9"); [localStorage.coins, localStorage["coins"],
          typeof localStorage.missing, localStorage.getItem("missing")])",
       R"({"seen":["9","9","undefined",null],"ops":[{"kind":"set","key":"coins","value":"9"}]})"},
      {"a property write is stored as text",
       R"(localStorage.best = 42; localStorage[1] = true;
          [localStorage.getItem("best"), typeof localStorage.best, localStorage.getItem("1")])",
       R"({"seen":["42","string","true"],"ops":[{"kind":"set","key":"best","value":"42"},)"
       R"({"kind":"set","key":"1","value":"true"}]})"},
      {"values of any type become text",
       R"(localStorage.setItem("o", { a: 1 }); localStorage.n = null; localStorage.u = undefined;
          localStorage.arr = [1, 2]; [localStorage.o, localStorage.n, localStorage.u, localStorage.arr])",
       R"({"seen":["[object Object]","null","undefined","1,2"],"ops":[)"
       R"({"kind":"set","key":"o","value":"[object Object]"},{"kind":"set","key":"n","value":"null"},)"
       R"({"kind":"set","key":"u","value":"undefined"},{"kind":"set","key":"arr","value":"1,2"}]})"},
      {"delete removes a stored key, and only that",
       R"([delete localStorage.coins, delete localStorage.none, localStorage.getItem("coins"),
           "coins" in localStorage, localStorage.length])",
       R"({"seen":[true,true,null,false,0],"ops":[{"kind":"del","key":"coins"}]})"},
      {"in and own properties see the keys",
       R"(["coins" in localStorage, "none" in localStorage, "getItem" in localStorage,
           localStorage.hasOwnProperty("coins"), localStorage.hasOwnProperty("getItem"),
           Object.getOwnPropertyDescriptor(localStorage, "coins")])",
       R"({"seen":[true,false,true,true,false,)"
       R"({"value":"9","writable":true,"enumerable":true,"configurable":true}],"ops":[]})"},
      {"Object.keys and the like list the keys only",
       R"(localStorage.a = "1"; [Object.keys(localStorage), JSON.stringify(localStorage),
           Object.entries(localStorage), { ...localStorage }, Object.getOwnPropertyNames(localStorage)])",
       R"({"seen":[["coins","a"],"{\"coins\":\"9\",\"a\":\"1\"}",[["coins","9"],["a","1"]],)"
       R"({"coins":"9","a":"1"},["coins","a"]],"ops":[{"kind":"set","key":"a","value":"1"}]})"},
      {"length and key(i) follow the keys",
       R"(localStorage.x = "y"; [localStorage.length, localStorage.key(0), localStorage.key(1),
           localStorage.key(2), localStorage.key("1"), localStorage.key(1.9), localStorage.key(-1)])",
       R"({"seen":[2,"coins","x",null,"x","x",null],"ops":[{"kind":"set","key":"x","value":"y"}]})"},
      {"a key named as a method is data and the method stays",
       R"(localStorage.setItem("getItem", "mine"); localStorage.getItem = "again"; delete localStorage.getItem;
          localStorage.length = 5;
          [typeof localStorage.getItem, localStorage.getItem("getItem"), localStorage.length,
           localStorage.getItem("length"), Object.keys(localStorage)])",
       R"({"seen":["function","again",3,"5",["coins"]],"ops":[)"
       R"({"kind":"set","key":"getItem","value":"mine"},{"kind":"set","key":"getItem","value":"again"},)"
       R"({"kind":"set","key":"length","value":"5"}]})"},
      {"the methods live on a prototype",
       R"(const ks = []; for (const k in localStorage) ks.push(k);
          [ks, typeof Object.getPrototypeOf(localStorage).setItem, String(localStorage)])",
       R"({"seen":[["coins","getItem","setItem","removeItem","clear","key","length"],"function",)"
       R"("[object Storage]"],"ops":[]})"},
      {"a property write past the quota throws as setItem does",
       R"(let e = null; try { localStorage.big = "v".repeat(65537); } catch (x) {
            e = x.name + " " + (x instanceof DOMException); }
          [e, "big" in localStorage])",
       R"({"seen":["QuotaExceededError true",false],"ops":[]})"},
      {"a data property defined is stored, an accessor refused",
       R"(Object.defineProperty(localStorage, "d", { value: 7 });
          [localStorage.d, Reflect.defineProperty(localStorage, "g", { get() { return 1; } }),
           "g" in localStorage])",
       R"({"seen":["7",false,false],"ops":[{"kind":"set","key":"d","value":"7"}]})"},
      {"symbols are the page's own, never stored",
       R"(const s = Symbol("s"); localStorage[s] = 1; [localStorage[s], Object.keys(localStorage)])",
       R"({"seen":[1,["coins"]],"ops":[]})"},
      {"the storage cannot be frozen",
       R"(let t = null; try { Object.freeze(localStorage); } catch (x) { t = x.name; }
          localStorage.after = "1"; [t, Object.keys(localStorage)])",
       R"({"seen":["TypeError",["coins","after"]],"ops":[{"kind":"set","key":"after","value":"1"}]})"},
      {"sessionStorage is the same store",
       R"(sessionStorage.s = "1"; [localStorage.s, sessionStorage === localStorage])",
       R"({"seen":["1",true],"ops":[{"kind":"set","key":"s","value":"1"}]})"},
      {"clear empties properties too",
       R"(localStorage.clear(); [typeof localStorage.coins, Object.keys(localStorage), localStorage.length])",
       R"({"seen":["undefined",[],0],"ops":[{"kind":"clear"}]})"},
  };
  KvStore kv = KvStore::object();
  kv["coins"] = "9";
  const fs::path page_file = pebblix::test::current_home().root() / "storage.html";
  write_text(page_file, page_with_id(kv_store_text(kv)));
  Json scripts = Json::array();
  for (const Row& r : rows)
    scripts.push_back(r.script);
  // Every row in one process, each in a context of its own.
  const std::string driver = R"JS(
const fs = require("fs"), vm = require("vm");
const html = fs.readFileSync(process.argv[1], "utf8");
const open = html.indexOf("<script>", html.indexOf("<!-- pebblix-kv-shim -->")) + 8;
const shim = html.slice(open, html.indexOf("</script>", open));
const rows = JSON.parse(process.argv[2]).map((script) => {
  const ops = [];
  function EventTarget() {}
  EventTarget.prototype.dispatchEvent = function (e) {
    const { page, ...op } = JSON.parse(e.detail);
    ops.push(op);
  };
  function CustomEvent(type, init) { this.detail = init.detail; }
  const sandbox = { document: { readyState: "complete" }, DOMException, EventTarget, CustomEvent,
                    top: { postMessage() {} } };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(shim, sandbox);
  let seen;
  try { seen = vm.runInContext(script, sandbox); } catch (e) { seen = "threw " + e; }
  return { seen, ops };
});
process.stdout.write(JSON.stringify(rows.map((r) => JSON.stringify(r))));
)JS";
  const Json got =
      Json::parse(pebblix::test::node_output(driver, {page_file.string(), scripts.dump()}));
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(got[i].get<std::string>(), rows[i].expect) << rows[i].name;
}

// Each change leaves the page while its call runs, in the order made: nothing waits for the end
// of the task (a page that hangs right after keeps it), not even 40 values at the store's limit.
// What the page does to its window and to the built-ins after the shim has run changes neither
// that nor what is sent.
TEST(ShimInNode, EachChangeLeavesThePageWhileItsCallRuns) {
  const std::string script = R"JS(
    const during = [];
    localStorage.setItem("a", "1"); during.push(changes.length);
    localStorage.removeItem("old"); during.push(changes.length);
    localStorage.clear(); during.push(changes.length);
    localStorage.b = "2"; during.push(changes.length);
    delete localStorage.b; during.push(changes.length);
    const big = "x".repeat(65536);
    for (let i = 0; i < 40; i++) localStorage.setItem("big" + i, big);
    during.push(changes.length);
    // The page replaces what it can reach.
    EventTarget.prototype.dispatchEvent = function () { throw new Error("mine"); };
    window.CustomEvent = function () { throw new Error("mine"); };
    JSON.stringify = function () { return "{}"; };
    Object.prototype.toJSON = function () { return "mine"; };
    String.prototype.toJSON = function () { return "mine"; };
    localStorage.setItem("after", "1");
    during.push(changes.length);
    delete Object.prototype.toJSON; // so that what the page saw can be written out
    during;
  )JS";
  const Json out = Json::parse(run_shim_in_node(page_with_id(R"({"old":"1"})"), script));
  EXPECT_EQ(out["seen"], Json::parse("[1, 2, 3, 4, 5, 45, 46]"));
  const Json& changes = out["changes"];
  ASSERT_EQ(changes.size(), 46u);
  EXPECT_EQ(changes[0], change_text(R"("kind":"set","key":"a","value":"1")"));
  EXPECT_EQ(changes[1], change_text(R"("kind":"del","key":"old")"));
  EXPECT_EQ(changes[2], change_text(R"("kind":"clear")"));
  EXPECT_EQ(changes[3], change_text(R"("kind":"set","key":"b","value":"2")"));
  EXPECT_EQ(changes[4], change_text(R"("kind":"del","key":"b")"));
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(changes[5 + i], change_text(R"("kind":"set","key":"big)" + std::to_string(i) +
                                          R"(","value":")" + std::string(65536, 'x') + "\""));
  EXPECT_EQ(changes[45], change_text(R"("kind":"set","key":"after","value":"1")"));
}

// The program takes from a page's event only what the shim sends; anything else a page may
// dispatch under that name is none.
TEST(KvChange, ReadsOnlyWhatTheShimSends) {
  using K = KvOp::Kind;
  struct Row {
    const char* text;
    std::optional<K> kind; // none: no op (a page without its seed), when read at all
    bool read;
  };
  const std::vector<Row> rows = {
      {R"({"page":"0a","kind":"set","key":"k","value":"v"})", K::Set, true},
      {R"({"page":"0a","kind":"del","key":"k"})", K::Del, true},
      {R"({"page":"0a","kind":"clear"})", K::Clear, true},
      {R"({"page":"0a","kind":"unseeded"})", std::nullopt, true},
      {R"({"kind":"clear"})", std::nullopt, false},
      {R"({"page":null,"kind":"clear"})", std::nullopt, false},
      {R"({"page":"0A","kind":"clear"})", std::nullopt, false},
      {R"({"page":"../w","kind":"clear"})", std::nullopt, false},
      {R"({"page":"0a","kind":"drop"})", std::nullopt, false},
      {R"({"page":"0a","kind":"set","key":"k"})", std::nullopt, false},
      {R"({"page":"0a","kind":"set","key":"k","value":5})", std::nullopt, false},
      {R"({"page":"0a","kind":"del","key":"k","value":"v"})", std::nullopt, false},
      {R"({"page":"0a","kind":"clear","key":"k"})", std::nullopt, false},
      {R"({"page":"0a","kind":"unseeded","key":"k"})", std::nullopt, false},
      {R"({"page":"0a","kind":"clear","kind":"clear"})", std::nullopt, false},
      {R"({"page":"0a","kind":"set","key":"k","value":"v","value":"w"})", std::nullopt, false},
      {R"({"page":"0a","kind":"clear","also":"x"})", std::nullopt, false},
      {R"({"page":"0a","kind":"set","key":"k","value":{"v":"w"}})", std::nullopt, false},
      {R"({"page":"0a","kind":"clear"} {})", std::nullopt, false},
      {"{\"page\":\"0a\",\"kind\":\"set\",\"key\":\"\xff\",\"value\":\"v\"}", std::nullopt, false},
      {R"({"page":"0a","kind":"set","key":"\ud800","value":"v"})", std::nullopt, false},
      {R"([{"page":"0a","kind":"clear"}])", std::nullopt, false},
      {R"("clear")", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto change = read_kv_change(row.text);
    ASSERT_EQ(change.has_value(), row.read);
    if (!change)
      continue;
    EXPECT_EQ(change->page, "0a");
    ASSERT_EQ(change->op.has_value(), row.kind.has_value());
    if (row.kind)
      EXPECT_EQ(change->op->kind, *row.kind);
  }
  auto set = read_kv_change(R"({"page":"0a","kind":"set","key":"é\n","value":"\"x"})");
  ASSERT_TRUE(set && set->op);
  EXPECT_EQ(set->op->key, "é\n");
  EXPECT_EQ(set->op->value, "\"x");
}

// The key list is made once per change: a page walking a store of 200,000 keys (made by another
// tool) by length and key(i) lists the keys once, and saving into a store counts its keys once,
// not at every save. What it gives is what Object.keys of the store gives, after every kind of
// change, through the global too.
TEST(ShimInNode, TheKeyListIsKeptUntilTheNextChange) {
  std::string seed = "{";
  for (int i = 0; i < 200000; ++i)
    seed += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  seed += "}";
  // Every listing of the store's keys is counted, the shim's own included.
  const std::string count = R"JS(
    var listings = 0, realKeys = Object.keys;
    Object.keys = function (o) { listings++; return realKeys(o); };
  )JS";
  const std::string walk = R"JS(
    const first = listings;
    const seen = [];
    for (let i = 0; i < 3000 && i < localStorage.length; i++)
      seen.push(localStorage.key(i) === "k" + i && localStorage.getItem(localStorage.key(i)) === "v");
    [listings - first, seen.length, seen.every(Boolean), localStorage.length];
  )JS";
  EXPECT_EQ(
      Json::parse(run_shim_in_node(inject_csp_and_kv_shim("<head>", seed), walk, count))["seen"],
      Json::parse("[1, 3000, true, 200000]"));

  const std::string saves = R"JS(
    const first = listings;
    for (let i = 0; i < 500; i++) {
      localStorage.setItem("n" + i, "1");
      if (localStorage.length !== 2 + i) throw new Error("length " + localStorage.length);
    }
    for (let i = 0; i < 100; i++) localStorage.removeItem("n" + i);
    [listings - first, localStorage.length];
  )JS";
  EXPECT_EQ(Json::parse(run_shim_in_node(inject_csp_and_kv_shim("<head>", R"({"old":"1"})"), saves,
                                         count))["seen"],
            Json::parse("[1, 401]"));

  // Each step against Object.keys of the store: numeric keys list first, as Storage's do.
  const std::string steps = R"JS(
    const kv = window.__PEBBLIX_KV__, out = [];
    const same = (what) => {
      const want = Object.keys(kv), got = [];
      for (let i = 0; i < localStorage.length; i++) got.push(localStorage.key(i));
      out.push(what + ": " + (JSON.stringify(got) === JSON.stringify(want) ? "ok" : JSON.stringify([got, want])));
    };
    same("seed");
    localStorage.setItem("b", "1"); same("a new key");
    localStorage.setItem("10", "1"); same("a numeric key");
    localStorage.setItem("2", "1"); same("a smaller numeric key");
    localStorage.setItem("a", "2"); same("an existing key");
    localStorage.removeItem("a"); same("a removed key");
    localStorage.removeItem("none"); same("a key not there");
    kv.direct = "1"; same("a key set through the global");
    delete kv.b; same("a key deleted through the global");
    Object.defineProperty(kv, "hidden", { value: "1", enumerable: false, configurable: true });
    same("a hidden key defined through the global");
    localStorage.setItem("hidden", "2"); same("that key saved");
    localStorage.clear(); same("cleared");
    localStorage.setItem("after", "1"); same("a key after the clear");
    out.push(localStorage.length);
    out;
  )JS";
  const Json got = Json::parse(run_shim_in_node(
      inject_csp_and_kv_shim("<head>", R"({"a":"1","z":"1","5":"1"})"), steps))["seen"];
  EXPECT_EQ(got, Json::parse(R"(["seed: ok","a new key: ok","a numeric key: ok",
    "a smaller numeric key: ok","an existing key: ok","a removed key: ok","a key not there: ok",
    "a key set through the global: ok","a key deleted through the global: ok",
    "a hidden key defined through the global: ok","that key saved: ok","cleared: ok",
    "a key after the clear: ok",1])"))
      << got.dump();
}

TEST(ShimInNode, HeartbeatWaitsForDomContentLoadedWhileLoading) {
  const std::string page = inject_csp_and_kv_shim("<head>", "{}");
  const fs::path page_file = pebblix::test::current_home().root() / "p.html";
  write_text(page_file, page);
  // Same driver as above, with the document still loading.
  const std::string driver = R"JS(
const fs = require("fs"), vm = require("vm");
const html = fs.readFileSync(process.argv[1], "utf8");
const open = html.indexOf("<script>", html.indexOf("<!-- pebblix-kv-shim -->")) + 8;
const posted = [];
let listener = null;
const sandbox = { document: { readyState: "loading", addEventListener(ev, f) { listener = [ev, f]; } },
                  top: { postMessage(m) { posted.push(m); } } };
sandbox.window = sandbox;
vm.createContext(sandbox);
vm.runInContext(html.slice(open, html.indexOf("</script>", open)), sandbox);
const before = posted.length;
listener[1]();
process.stdout.write(JSON.stringify([before, listener[0], posted]));
)JS";
  const std::string out = pebblix::test::node_output(driver, {page_file.string()});
  EXPECT_EQ(out,
            R"([0,"DOMContentLoaded",[{"type":"pebblix_iframe","kind":"loaded","page":null}]])");
}

TEST(KvStoreFile, IsCompactSortedAndReadsBadFilesAsEmpty) {
  fs::path dir = make_work("kv");
  KvStore kv = KvStore::object();
  kv["b"] = "2";
  kv["B"] = "1";
  kv["a"] = "x y";
  kv["é"] = "3";
  write_text(dir / ".pebblix-kv.json", kv_store_text(kv));
  EXPECT_EQ(read_text(dir / ".pebblix-kv.json"), R"({"B":"1","a":"x y","b":"2","é":"3"})");
  EXPECT_EQ(read_kv_store(dir, paths()), kv);
  for (const char* bad : {"[1,2]", "not json", "\"s\"", "{\"a\":\xff}"}) {
    write_text(dir / ".pebblix-kv.json", bad);
    EXPECT_EQ(read_kv_store(dir, paths()), KvStore::object()) << bad;
  }
  fs::remove(dir / ".pebblix-kv.json");
  EXPECT_EQ(read_kv_store(dir, paths()), KvStore::object());
}

TEST(KidKv, AStorePastItsBoundIsKeptAndOnlyAClearReplacesIt) {
  fs::path dir = make_work("huge");
  const fs::path file = dir / ".pebblix-kv.json";
  const std::string head = R"({"score":"10",)";
  pebblix::test::write_oversized(file, head, kMaxKvFileBytes + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_kv_store(dir, paths()), KvStore::object());
  auto set = kid_kv_set(dir.string(), "k", "v", paths());
  auto del = kid_kv_del(dir.string(), "score", paths());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(file.string() + " 超过 "), std::string::npos) << log;
  for (const auto& r : {set, del}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File too large (os error 27)");
  }
  EXPECT_EQ(fs::file_size(file), kMaxKvFileBytes + 1);
  EXPECT_EQ(read_text(file).substr(0, head.size()), head);
  // A clear asks for nothing that was in it.
  ASSERT_TRUE(kid_kv_clear(dir.string(), paths()).has_value());
  write_held();
  EXPECT_EQ(read_text(file), "{}");
}

TEST(KidKv, LimitsAndTheThousandTwentyFourRule) {
  fs::path dir = make_work("limits");
  const std::string p = dir.string();
  EXPECT_TRUE(kid_kv_set(p, std::string(512, 'k'), std::string(65536, 'v'), paths()).has_value());
  auto big_key = kid_kv_set(p, std::string(513, 'k'), "v", paths());
  ASSERT_FALSE(big_key.has_value());
  EXPECT_EQ(big_key.error().text(), "kv key/value 过大");
  auto big_value = kid_kv_set(p, "k", std::string(65537, 'v'), paths());
  ASSERT_FALSE(big_value.has_value());
  EXPECT_EQ(big_value.error().text(), "kv key/value 过大");

  KvStore kv = KvStore::object();
  for (int i = 0; i < 1024; ++i)
    kv["key" + std::to_string(i)] = "v";
  write_held();
  write_text(dir / ".pebblix-kv.json", kv_store_text(kv));
  for (const char* key : {"new", "key5"}) {
    auto full = kid_kv_set(p, key, "x", paths());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text(), "kv 条数超 1024");
  }
  ASSERT_TRUE(kid_kv_del(p, "key5", paths()).has_value());
  ASSERT_TRUE(kid_kv_set(p, "new", "x", paths()).has_value());
  EXPECT_EQ(read_kv_store(dir, paths()).size(), 1024u);
  EXPECT_EQ(read_kv_store(dir, paths())["new"], "x");
}

TEST(KidKv, CommandsRewriteTheFileAndCheckTheFolder) {
  fs::path dir = make_work("cmds");
  const std::string p = dir.string();
  write_text(dir / ".pebblix-kv.json", "[1]");
  ASSERT_TRUE(kid_kv_set(p, "score", "10", paths()).has_value());
  write_held();
  EXPECT_EQ(read_text(dir / ".pebblix-kv.json"), R"({"score":"10"})");
  ASSERT_TRUE(kid_kv_del(p, "absent", paths()).has_value());
  write_held();
  EXPECT_EQ(read_text(dir / ".pebblix-kv.json"), R"({"score":"10"})");
  ASSERT_TRUE(kid_kv_clear(p, paths()).has_value());
  write_held();
  EXPECT_EQ(read_text(dir / ".pebblix-kv.json"), "{}");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  auto outside = kid_kv_set(pebblix::test::current_home().home().string(), "k", "v", paths());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "project_dir 不在 pebblix 根下");
  EXPECT_FALSE(fs::exists(pebblix::test::current_home().home() / ".pebblix-kv.json"));
}

// Each sequence applied together to one folder and one by one to another, both starting from
// the same file: same file after, same answer for every op.
TEST(KidKv, OpsTakenTogetherLeaveWhatTheyLeaveOneByOne) {
  using K = KvOp::Kind;
  const std::string big(65537, 'v');
  std::string full = "{"; // 1,023 keys: one more fills the store
  for (int i = 0; i < 1023; ++i)
    full += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":\"v\"";
  full += "}";
  struct Case {
    const char* name;
    std::optional<std::string> before; // the file's text; none: no file
    std::vector<KvOp> ops;
  };
  const std::vector<Case> cases = {
      {"sets and a del",
       std::nullopt,
       {{K::Set, "a", "1"}, {K::Set, "b", "2"}, {K::Set, "a", "3"}, {K::Del, "b"}}},
      {"refused in the middle",
       R"({"x":"0"})",
       {{K::Set, "a", "1"},
        {K::Set, "b", big},
        {K::Set, std::string(513, 'k'), "v"},
        {K::Set, "c", "2"}}},
      {"clear in the middle",
       R"({"x":"0"})",
       {{K::Set, "a", "1"}, {K::Clear}, {K::Set, "b", "2"}, {K::Del, "a"}}},
      {"clear last", R"({"x":"0"})", {{K::Set, "a", "1"}, {K::Clear}}},
      {"the cap, a del, then room again",
       full,
       {{K::Set, "new", "1"},
        {K::Set, "more", "2"},
        {K::Set, "k1000", "again"},
        {K::Del, "k1001"},
        {K::Set, "more", "3"},
        {K::Set, "most", "4"}}},
      {"only refused ops leave a bad file alone",
       "not json",
       {{K::Set, "a", big}, {K::Set, std::string(600, 'k'), "v"}}},
      {"a del of nothing still rewrites a bad file", "[1]", {{K::Del, "absent"}}},
      {"a clear on no file", std::nullopt, {{K::Clear}, {K::Set, "a", "1"}, {K::Clear}}},
  };
  auto text_of = [](const fs::path& dir) -> std::optional<std::string> {
    write_held();
    if (!fs::exists(dir / ".pebblix-kv.json"))
      return std::nullopt;
    return read_text(dir / ".pebblix-kv.json");
  };
  auto shown = [](const AppResult<void>& r) {
    return r ? std::string("ok") : r.error().to_json().dump();
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path alone = make_work("alone" + std::to_string(n));
    const fs::path together = make_work("together" + std::to_string(n++));
    if (c.before) {
      write_text(alone / ".pebblix-kv.json", *c.before);
      write_text(together / ".pebblix-kv.json", *c.before);
    }
    std::vector<std::string> one_by_one;
    for (const auto& op : c.ops) {
      const std::string p = alone.string();
      one_by_one.push_back(shown(op.kind == K::Set   ? kid_kv_set(p, op.key, op.value, paths())
                                 : op.kind == K::Del ? kid_kv_del(p, op.key, paths())
                                                     : kid_kv_clear(p, paths())));
    }
    std::vector<std::string> batched;
    for (const auto& r : apply_kv_ops(together.string(), c.ops, paths()))
      batched.push_back(shown(r));
    EXPECT_EQ(batched, one_by_one) << c.name;
    EXPECT_EQ(text_of(together), text_of(alone)) << c.name;
  }
  // what the model gave, spot-checked
  EXPECT_EQ(text_of(root() / "alone1"), R"({"a":"1","c":"2","x":"0"})");
  EXPECT_EQ(text_of(root() / "alone2"), R"({"b":"2"})");
  EXPECT_EQ(text_of(root() / "alone5"), "not json");
  EXPECT_EQ(text_of(root() / "alone6"), "{}");
  KvStore capped = read_kv_store(root() / "together4", paths());
  EXPECT_EQ(capped.size(), 1024u);
  EXPECT_EQ(capped["new"], "1");
  EXPECT_EQ(capped["more"], "3");
  EXPECT_EQ(capped["k1000"], "v");
  EXPECT_FALSE(capped.contains("k1001") || capped.contains("most"));
}

TEST(KidKv, OpsTakenTogetherOutsideTheRootAreEachRefused) {
  auto out = apply_kv_ops(pebblix::test::current_home().home().string(),
                          {{KvOp::Kind::Set, "k", "v"}, {KvOp::Kind::Clear}}, paths());
  ASSERT_EQ(out.size(), 2u);
  for (const auto& r : out) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "project_dir 不在 pebblix 根下");
  }
  EXPECT_FALSE(fs::exists(pebblix::test::current_home().home() / ".pebblix-kv.json"));
}

TEST(InjectKvShim, RewritesOnlyPagesWithoutTheMarker) {
  fs::path dir = make_work("inj", "<html><head></head><body>hi</body></html>");
  write_text(dir / ".pebblix-kv.json", R"({"lvl":"3"})");
  ASSERT_TRUE(inject_kv_shim(dir, paths()).has_value());
  std::string once = read_text(dir / "index.html");
  EXPECT_EQ(once,
            inject_csp_and_kv_shim("<html><head></head><body>hi</body></html>", R"({"lvl":"3"})"));
  write_text(dir / ".pebblix-kv.json", R"({"lvl":"4"})");
  ASSERT_TRUE(inject_kv_shim(dir, paths()).has_value());
  EXPECT_EQ(read_text(dir / "index.html"), once);
}

// A page of any size is copied in pieces: the result is the injection of the whole text, and
// whatever a piece boundary cuts (a character, the marker) is read as one.
TEST(InjectKvShim, PagesOfAnySizeAndWhatTheyHold) {
  const std::string head = "<!doctype html><html><head><title>big</title>";
  // Over a copied piece, with a three-byte character across the first boundary.
  std::string body(3u << 20, 'x');
  body.replace((1u << 20) - 1 - head.size(), 3, "中");
  const std::string big = head + body + "</html>";
  fs::path dir = make_work("big", big);
  write_text(dir / ".pebblix-kv.json", R"({"__proto__":"1"})");
  ASSERT_TRUE(inject_kv_shim(dir, paths()).has_value());
  EXPECT_EQ(read_text(dir / "index.html"), inject_csp_and_kv_shim(big, R"({"__proto__":"1"})"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  struct Case {
    const char* name;
    std::string page;
    std::optional<std::errc> error; // none: left as it is without error
  };
  std::string marker_on_seam(3u << 20, 'y');
  marker_on_seam.replace((2u << 20) - 12 - 5, kShimMarker.size(),
                         kShimMarker); // after "<html><head>"
  std::string cut_at_end = std::string(1u << 20, 'z') + "\xE4\xB8";
  const std::vector<Case> cases = {
      {"a marker across a piece boundary", "<html><head>" + marker_on_seam, std::nullopt},
      {"not UTF-8", "<html><head>\xff</head></html>", std::errc::illegal_byte_sequence},
      {"a character cut at the end", cut_at_end, std::errc::illegal_byte_sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = make_work("case", c.page);
    auto r = inject_kv_shim(d, paths());
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error() == *c.error) << r.error().message();
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(read_text(d / "index.html"), c.page);
  }
  fs::remove(root() / "case" / "index.html");
  EXPECT_TRUE(inject_kv_shim(root() / "case", paths()).error() ==
              std::errc::no_such_file_or_directory);
}

// What the asset scheme sends for a page file: the head as changed, the rest of the file as it is.
TEST(WorkPageEdits, ChangeOnlyTheHeadOfAPageOfAnySize) {
  fs::path dir = make_work("served");
  write_text(dir / ".pebblix-kv.json", R"({"lvl":"9"})");
  auto served = [&](const std::string& page) {
    write_text(dir / "index.html", page);
    platform::UniqueFd fd(::open((dir / "index.html").c_str(), O_RDONLY | O_CLOEXEC));
    return work_page_edits({dir}, fd.get(), page.size(), paths());
  };
  const std::string rest = std::string(9u << 20, 'r') + "</body></html>";
  const std::string block = content_policy_tag() + "\n" + kv_shim(R"({"lvl":"9"})");

  // No shim on disk: policy and shim after <head>, nothing else.
  const std::string bare = "<html><head>" + rest;
  auto edits = served(bare);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].from, 12u);
  EXPECT_EQ(edits[0].to, 12u);
  EXPECT_EQ(edits[0].text, "\n" + block);
  EXPECT_EQ(apply_edits(bare, edits), "<html><head>\n" + block + rest);

  // A shim written with an earlier store, its seed reaching past the head: replaced whole.
  KvStore old = KvStore::object();
  old["pic"] = std::string(kHeadScanBytes + 100, 'p');
  const std::string stored = inject_csp_and_kv_shim("<html><head>", kv_store_text(old)) + rest;
  edits = served(stored);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_GT(edits[0].to, kHeadScanBytes);
  EXPECT_EQ(apply_edits(stored, edits), "<html><head>\n" + block + rest);

  // A marker whose script never ends is left; a page that cannot be read gets no edits.
  const std::string broken = "<html><head>" + std::string(kShimMarker) + "<script>" + rest;
  EXPECT_TRUE(served(broken).empty());
  EXPECT_TRUE(work_page_edits({dir}, -1, 100, paths()).empty());
}

TEST(ServeWorkPage, SeedsTheShimFromTheCurrentStore) {
  fs::path dir = make_work("serve");
  const std::string stored =
      inject_csp_and_kv_shim("<html><head></head><p>x</p></html>", R"({"lvl":"1"})");
  write_text(dir / ".pebblix-kv.json", R"({"lvl":"9","t":"</script>"})");
  EXPECT_EQ(serve_work_page({dir}, stored, paths()),
            inject_csp_and_kv_shim("<html><head></head><p>x</p></html>",
                                   R"({"lvl":"9","t":"</script>"})"));
  // Without a store the seed is empty; a page without shim gets policy and shim.
  fs::remove(dir / ".pebblix-kv.json");
  EXPECT_EQ(serve_work_page({dir}, "<head>", paths()), inject_csp_and_kv_shim("<head>", "{}"));
  // Every earlier policy tag gives way to the current one, with or without the shim: one tag.
  write_text(dir / ".pebblix-kv.json", R"({"n":"2"})");
  for (std::string_view policy : kEarlierContentPolicies) {
    SCOPED_TRACE(policy);
    EXPECT_EQ(serve_work_page({dir}, earlier_page("<p>y</p>", R"({"n":"1"})", policy), paths()),
              inject_csp_and_kv_shim("<html><head></head><p>y</p></html>", R"({"n":"2"})"));
    const std::string tag_only = "<html><head>" + content_policy_tag(policy) + "</head></html>";
    EXPECT_EQ(serve_work_page({dir}, tag_only, paths()),
              inject_csp_and_kv_shim("<html><head></head></html>", R"({"n":"2"})"));
  }
  fs::remove(dir / ".pebblix-kv.json");
  // A broken shim block is left as it is.
  EXPECT_EQ(serve_work_page({dir}, "<!-- pebblix-kv-shim --><script>", paths()),
            "<!-- pebblix-kv-shim --><script>");
}

TEST(StripShimAndPolicy, UndoesTheInjection) {
  const std::string page = "<html><head><title>t</title></head></html>";
  struct Case {
    std::string html, stripped;
  } cases[] = {
      {inject_csp_and_kv_shim(page, R"({"a":"b"})"),
       "<html><head>\n\n<title>t</title></head></html>"},
      {earlier_page("<p>x</p>", "{}"), "<html><head>\n\n</head><p>x</p></html>"},
      {earlier_page("<p>x</p>", "{}", kEarlierContentPolicies.front()),
       "<html><head>\n\n</head><p>x</p></html>"},
      {page, page},
      {"<!-- pebblix-kv-shim --> no end", "<!-- pebblix-kv-shim --> no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(strip_shim_and_policy(c.html), c.stripped);
  }
}

} // namespace
} // namespace pebblix::works

// The media script (own_media.js) in a page of jsdom under Node, beside a player, a fetch and
// blob: addresses that behave as WebKitGTK's do (media_page.js), with a work's real files in the
// temporary home.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/json.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works/work_page.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::write_text;

const std::string kHit = "RIFF hit";
const std::string kFly = "RIFF fly";

// Helpers of every page: addresses as the page's folder spells them ("../" for the works root's),
// what the player holds ("blob" and its fragment for a copy), what the page sees of an element.
constexpr std::string_view kPrelude = R"JS(
var base = location.href.slice(0, location.href.lastIndexOf("/") + 1);
var root = base.slice(0, base.lastIndexOf("/", base.length - 2) + 1);
function rel(u) {
  if (typeof u !== "string") return u;
  if (u.indexOf(base) === 0) return u.slice(base.length);
  return u.indexOf(root) === 0 ? "../" + u.slice(root.length) : u;
}
function kind(v) {
  if (v === null || v.indexOf("blob:") !== 0) return rel(v);
  var hash = v.indexOf("#");
  return "blob" + (hash < 0 ? "" : v.slice(hash));
}
async function seen(el) {
  var given = test.given(el);
  return { src: rel(el.src), attribute: rel(el.getAttribute("src")), currentSrc: rel(el.currentSrc),
           given: kind(given), bytes: kind(given) === given ? null : await test.bytes(given) };
}
function fetched() { return test.log.fetched.map(rel); }
// How a play() ends: "played" or the name of its refusal.
function outcome(p) {
  return p.then(function () { return "played"; }, function (e) { return e.name; });
}
)JS";

// The work "sound game" (a space in its name, so its address is encoded) with its sounds, and
// another work's sound that no page of it may read; the page runs in it and gives its result.
Json run_page(const std::string& markup, const std::string& script) {
  const fs::path game = root() / "sound game";
  write_text(game / "sfx" / "hit.wav", kHit);
  write_text(game / "fly.wav", kFly);
  write_text(root() / "other" / "boom.wav", "RIFF boom");
  const fs::path script_file = pebblix::test::current_home().root() / "own_media.js";
  write_text(script_file, std::string(own_media_script()));
  write_text(game / "page.html", "<!doctype html><html><head></head><body>" + markup + "<script>" +
                                     std::string(kPrelude) +
                                     "window.result = (async function () {\n" + script +
                                     "\n})();</script></body></html>");
  const std::string out = pebblix::test::node_output(
      "require(process.argv[1])",
      {PEBBLIX_SOURCE_DIR "/tests/works/media_page.js",
       PEBBLIX_SOURCE_DIR "/frontend/node_modules/jsdom", script_file.string(),
       (game / "page.html").string(), asset_folder_source(game) + "page.html", game.string()});
  auto parsed = Json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed.is_discarded() ? Json() : parsed;
}

struct Row {
  std::string name, markup, script, expect;
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json got = run_page(row.markup, row.script);
    EXPECT_EQ(got.value("result", Json()), Json::parse(row.expect)) << got.dump(1);
  }
}

// Every way a page names its own sound: the page reads back what it set, the player gets the
// file's bytes as a blob: address (the fragment kept), a play() in the child's click plays, and
// each file is read once.
TEST(MediaInNode, APageNamesItsOwnSoundEveryWayAndReadsBackWhatItSet) {
  run_rows({
      {"src as a property", "", R"JS(
  var a = document.createElement("audio");
  a.src = "sfx/hit.wav?v=2#t=0.5";
  var meanwhile = { src: rel(a.src), attribute: a.getAttribute("src"), given: test.given(a) };
  var played = test.click(function () { return outcome(a.play()); });
  await test.settled();
  return { meanwhile: meanwhile, after: await seen(a), played: await played, fetched: fetched() };
)JS",
       R"({"meanwhile": {"src": "sfx/hit.wav?v=2#t=0.5", "attribute": "sfx/hit.wav?v=2#t=0.5",
            "given": null},
           "after": {"src": "sfx/hit.wav?v=2#t=0.5", "attribute": "sfx/hit.wav?v=2#t=0.5",
            "currentSrc": "sfx/hit.wav?v=2#t=0.5", "given": "blob#t=0.5", "bytes": "RIFF hit"},
           "played": "played", "fetched": ["sfx/hit.wav?v=2"]})"},
      {"src as an attribute", "", R"JS(
  var a = document.createElement("audio");
  a.setAttribute("SRC", "sfx/hit.wav");
  var played = test.click(function () { return outcome(a.play()); });
  await test.settled();
  return { after: await seen(a), played: await played };
)JS",
       R"({"after": {"src": "sfx/hit.wav", "attribute": "sfx/hit.wav", "currentSrc": "sfx/hit.wav",
            "given": "blob", "bytes": "RIFF hit"}, "played": "played"})"},
      {"markup", R"(<audio id="tag" src="fly.wav"></audio>)", R"JS(
  var a = document.getElementById("tag");
  await test.settled();
  var played = test.click(function () { return outcome(a.play()); });
  return { after: await seen(a), played: await played };
)JS",
       R"({"after": {"src": "fly.wav", "attribute": "fly.wav", "currentSrc": "fly.wav",
            "given": "blob", "bytes": "RIFF fly"}, "played": "played"})"},
      // The first source is missing: the element goes on to the second once it is read.
      {"source children",
       R"(<audio id="list"><source src="missing.ogg"><source src="sfx/hit.wav?from=markup"></audio>)",
       R"JS(
  var a = document.getElementById("list");
  var played = test.click(function () { return outcome(a.play()); });
  var added = document.createElement("audio"), s = document.createElement("source");
  s.src = "fly.wav";
  added.appendChild(s);
  document.body.appendChild(added);
  var second = test.click(function () { return outcome(added.play()); });
  var r = { played: await played, second: await second };
  r.currentSrc = rel(a.currentSrc);
  r.sources = [await seen(a.children[0]), await seen(a.children[1])].map(function (x) {
    return [x.src, x.attribute, x.given];
  });
  r.added = rel(added.currentSrc);
  r.fetched = fetched().sort();
  return r;
)JS",
       R"({"played": "played", "second": "played", "currentSrc": "sfx/hit.wav?from=markup",
           "sources": [["missing.ogg", "missing.ogg", "missing.ogg"],
                       ["sfx/hit.wav?from=markup", "sfx/hit.wav?from=markup", "blob"]],
           "added": "fly.wav",
           "fetched": ["fly.wav", "missing.ogg", "sfx/hit.wav?from=markup"]})"},
      {"new Audio", "", R"JS(
  var a = new Audio("sfx/hit.wav");
  var played = test.click(function () { return outcome(a.play()); });
  await test.settled();
  return { after: await seen(a), played: await played, preload: a.getAttribute("preload"),
           isAudio: a instanceof HTMLAudioElement };
)JS",
       R"({"after": {"src": "sfx/hit.wav", "attribute": "sfx/hit.wav", "currentSrc": "sfx/hit.wav",
            "given": "blob", "bytes": "RIFF hit"}, "played": "played", "preload": "auto",
           "isAudio": true})"},
      // A copy of an element whose file is read has it at once; one made while it is read gets
      // it when it comes; a deep copy's elements too.
      {"cloneNode", R"(<div id="box"><audio id="tag" src="sfx/hit.wav"></audio></div>)", R"JS(
  await test.settled();
  var ready = document.getElementById("tag").cloneNode();
  var atOnce = kind(test.given(ready));
  var deep = document.getElementById("box").cloneNode(true).firstChild;
  var reading = new Audio("fly.wav");
  var later = reading.cloneNode();
  var played = test.click(function () { return outcome(later.play()); });
  await test.settled();
  return { atOnce: atOnce, ready: await seen(ready), deep: (await seen(deep)).given,
           later: await seen(later), played: await played, fetched: fetched() };
)JS",
       R"({"atOnce": "blob",
           "ready": {"src": "sfx/hit.wav", "attribute": "sfx/hit.wav", "currentSrc": "sfx/hit.wav",
            "given": "blob", "bytes": "RIFF hit"},
           "deep": "blob",
           "later": {"src": "fly.wav", "attribute": "fly.wav", "currentSrc": "fly.wav",
            "given": "blob", "bytes": "RIFF fly"},
           "played": "played", "fetched": ["sfx/hit.wav", "fly.wav"]})"},
  });
}

// Another work's sound, by its address or from this folder up, goes to the player as written and
// is refused there; an address the script does not read (the network, data:, the page's own
// blob:) goes at once and is never read; no copy is made of any.
TEST(MediaInNode, AnAddressNotOfTheWorkGoesToThePlayerAsWritten) {
  run_rows({{"not the work's", "", R"JS(
  var other = new Audio(root + "other/boom.wav");
  var up = document.createElement("audio");
  up.src = "../other/boom.wav?x=1";
  var mine = URL.createObjectURL(new Blob(["mine"]));
  var atOnce = ["https://example.com/a.mp3", "data:audio/wav;base64,UklGRg==", mine];
  atOnce = atOnce.map(function (u) {
    var a = new Audio(u);
    return test.given(a) === u && a.src === u && a.getAttribute("src") === u;
  });
  var plays = test.click(function () { return [outcome(other.play()), outcome(up.play())]; });
  await test.settled();
  var exact = [test.given(other) === root + "other/boom.wav",
               test.given(up) === "../other/boom.wav?x=1"];
  return { other: await seen(other), up: await seen(up), exact: exact,
           plays: await Promise.all(plays), atOnce: atOnce, fetched: fetched(),
           made: test.log.made.filter(function (u) { return u !== mine; }).length };
)JS",
             R"({"other": {"src": "../other/boom.wav", "attribute": "../other/boom.wav",
                      "currentSrc": "../other/boom.wav", "given": "../other/boom.wav",
                      "bytes": null},
            "up": {"src": "../other/boom.wav?x=1", "attribute": "../other/boom.wav?x=1",
                   "currentSrc": "../other/boom.wav?x=1", "given": "../other/boom.wav?x=1",
                   "bytes": null},
            "exact": [true, true], "plays": ["NotSupportedError", "NotSupportedError"],
            "atOnce": [true, true, true], "fetched": ["../other/boom.wav"], "made": 0})"}});
}

// A page that sets a new address of its sound many times a second, each of its spellings, reads
// the file once: while it is read, and at once after. The same name in another folder, or a name
// with "?" in it, is another file.
TEST(MediaInNode, OneFileIsReadOnceUnderEveryQueryAndSpelling) {
  run_rows({{"churn", "", R"JS(
  var a = document.createElement("audio");
  for (var i = 0; i < 200; i++) a.src = "sfx/hit.wav?n=" + i;
  var spelled = ["./sfx/hit.wav?x", "sfx/%68it.wav", "sfx/../sfx/hit.wav#t=1", base + "sfx/hit.wav"]
    .map(function (u) { return new Audio(u); });
  var others = ["hit.wav", "sfx/hit.wav%3Fn=1"].map(function (u) { return new Audio(u); });
  await test.settled();
  var atOnce = 0;
  for (var i = 200; i < 400; i++) {
    a.src = "sfx/hit.wav?n=" + i;
    if (kind(test.given(a)) === "blob") atOnce++;
  }
  await test.settled();
  var same = spelled.every(function (e) { return test.given(e).split("#")[0] === test.given(a); });
  return { fetched: fetched(), made: test.log.made.length, atOnce: atOnce, same: same,
           cut: test.log.cut,
           a: await seen(a), spelled: spelled.map(function (e) { return rel(e.currentSrc); }),
           others: others.map(function (e) { return kind(test.given(e)); }) };
)JS",
             R"({"fetched": ["sfx/hit.wav?n=0", "hit.wav", "sfx/hit.wav%3Fn=1"], "made": 1,
                 "atOnce": 200, "same": true, "cut": [],
                 "a": {"src": "sfx/hit.wav?n=399", "attribute": "sfx/hit.wav?n=399",
                  "currentSrc": "sfx/hit.wav?n=399", "given": "blob", "bytes": "RIFF hit"},
                 "spelled": ["sfx/hit.wav?x", "sfx/%68it.wav", "sfx/hit.wav#t=1", "sfx/hit.wav"],
                 "others": ["hit.wav", "sfx/hit.wav%3Fn=1"]})"}});
}

// An element given a new address while its player still reads the file's head keeps that load
// (cut again and again, it makes the player stop answering): the latest address waits for it, the
// page reading it meanwhile, and a play() asked meanwhile plays it.
TEST(MediaInNode, ANewAddressWaitsWhileThePlayerReadsTheLastOne) {
  run_rows({{"re-pointed while read", "", R"JS(
  var a = new Audio("sfx/hit.wav");
  await test.settled();
  a.src = "sfx/hit.wav?n=1";
  await Promise.resolve();
  var reading = a.networkState === HTMLMediaElement.NETWORK_LOADING && a.readyState === 0;
  a.src = "sfx/hit.wav?n=2";
  var held = { given: test.given(a), src: rel(a.src), attribute: a.getAttribute("src") };
  a.src = "sfx/hit.wav?n=3";
  var played = test.click(function () { return outcome(a.play()); });
  await test.settled();
  return { reading: reading, held: held, after: await seen(a), played: await played,
           loads: test.log.loads, cut: test.log.cut, fetched: fetched() };
)JS",
             R"({"reading": true,
                 "held": {"given": null, "src": "sfx/hit.wav?n=2", "attribute": "sfx/hit.wav?n=2"},
                 "after": {"src": "sfx/hit.wav?n=3", "attribute": "sfx/hit.wav?n=3",
                           "currentSrc": "sfx/hit.wav?n=3", "given": "blob", "bytes": "RIFF hit"},
                 "played": "played", "loads": [["#1", "blob"], ["#1", "blob"], ["#1", "blob"]],
                 "cut": [], "fetched": ["sfx/hit.wav"]})"}});
}

// new Audio(…).play() at every hit, several hits in one click: the first asks the player at once
// and again when the file is read; every later one has the file when it asks, in the click.
TEST(MediaInNode, EveryHitOfANewAudioPlaysInItsClick) {
  run_rows({{"hits", "", R"JS(
  var hits = [];
  function hit() { hits.push(outcome(new Audio("sfx/hit.wav").play())); }
  test.click(hit);
  await test.settled();
  test.click(function () { for (var i = 0; i < 3; i++) hit(); });
  await test.settled();
  return { outcomes: await Promise.all(hits), asked: test.log.asked, played: test.log.played,
           fetched: fetched() };
)JS",
             R"({"outcomes": ["played", "played", "played", "played"],
                 "asked": ["#1 in the click", "#1 with its blob", "#2 in the click with its blob",
                  "#3 in the click with its blob", "#4 in the click with its blob"],
                 "played": ["#1", "#2", "#3", "#4"], "fetched": ["sfx/hit.wav"]})"}});
}

// The copies past the bound that no element uses are freed, the least recently used first; one
// that an element uses (its own, a clone's) is kept however far past; an element lets go of its
// copy by another address, by losing its src, or by being dropped. A freed file is read again.
TEST(MediaInNode, CopiesNoElementUsesAreFreedPastTheBound) {
  std::smatch m;
  const std::string script(own_media_script());
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(kKeptBytes = (\d+) \* 1024 \* 1024)")));
  // Two fit within the bound, three do not.
  const size_t size = std::stoul(m[1]) * 1024 * 1024 * 2 / 5 + 1;
  for (const char* name : {"a", "b", "c"})
    write_text(root() / "sound game" / "big" / (std::string(name) + ".wav"),
               std::string(size, *name));
  run_rows({{"bound", "", R"JS(
  var a = new Audio("big/a.wav"), b = new Audio("big/b.wav"), c = new Audio("big/c.wav");
  await test.settled();
  var A = test.given(a), B = test.given(b), C = test.given(c), A2 = null;
  function freed() {
    return test.log.revoked.map(function (u) {
      return u === A ? "a" : u === B ? "b" : u === C ? "c" : u === A2 ? "a again" : u;
    });
  }
  var r = { allInUse: freed() };
  var keep = c.cloneNode();
  c = null;
  await test.collect();
  r.cloneKeeps = freed();
  a.removeAttribute("src");
  r.aLetGo = freed();
  var again = new Audio("big/b.wav?again");
  r.reused = test.given(again) === B;
  // c's copy, read after b's, is let go of first: it is the less recently used.
  keep.src = "sfx/hit.wav";
  b = null;
  again = null;
  await test.collect();
  r.unused = freed();
  var d = new Audio("big/a.wav");
  await test.settled();
  A2 = test.given(d);
  r.afterRead = freed();
  r.alive = [A, B, C, A2].map(test.alive);
  r.fetched = fetched();
  return r;
)JS",
             R"({"allInUse": [], "cloneKeeps": [], "aLetGo": ["a"], "reused": true, "unused": ["a"],
                 "afterRead": ["a", "c"], "alive": [false, true, false, true],
                 "fetched": ["big/a.wav", "big/b.wav", "big/c.wav", "sfx/hit.wav", "big/a.wav"]})"}});
}

} // namespace
} // namespace pebblix::works

/*
 * Checks how the language of a project is guessed and remembered, which prompt texts belong to it,
 * and how a page whose interface stayed English is noticed. A guess goes from the text to the
 * project's .lang file and then to the locale, and remember_project_lang() writes that same file.
 * The tests do not depend on each other: those that touch files use project directories of their
 * own under the test home. The page checks strip HTML to its visible text and count English words
 * against characters of the target script.
 */
#include "turn/language.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_home.hpp"

namespace pebblix::turn {
namespace {
namespace fs = std::filesystem;
using pebblix::test::read_text;
using pebblix::test::write_text;

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

fs::path project(const std::string& name) {
  fs::path dir = pebblix::test::current_home().home() / "Pebblix" / name;
  fs::create_directories(dir);
  return dir;
}

const LangCode kNone = std::nullopt;

TEST(GuessLanguage, FromTheScripts) {
  struct Case {
    std::string text;
    LangCode locale;
    LangCode want;
  };
  // Mixed rows fix the precedence: two kana beside ten Han give ja, five Hangul beside five Han
  // give ko, but ten Hangul beside twelve Han give zh-CN. For Han alone a locale of zh-TW or ja
  // decides; with en or no locale the guess is zh-CN.
  const std::vector<Case> cases = {
      {"帮我做一个贪吃蛇游戏", "en", "zh-CN"},
      {"帮我做一个贪吃蛇游戏", "zh-TW", "zh-TW"},
      {"幫我做一個貪吃蛇遊戲", kNone, "zh-CN"}, // the characters are not told apart
      {"make a game", "en", "en"},
      {"make a game", "th", "en"},
      {"make a game", "fr", "en"},
      {"make a cool game", kNone, "en"}, // three words and a stop word
      {"make a cool game", "ja", "en"},
      {"zorp blix quan", kNone, kNone}, // three words, none a stop word
      {"ok", "fr", "fr"},               // too little text: the locale, whatever it is
      {"ก", kNone, kNone},              // one Thai character is not Thai
      {"สวัสดีครับ", "en", "th"},
      {"สวัสดี hi", kNone, "th"},
      {rep("漢", 10) + "です", kNone, "ja"},
      {rep("한", 10) + rep("漢", 12), kNone, "zh-CN"},
      {rep("한", 5) + rep("漢", 5), kNone, "ko"},
      {"안녕 친구야", "zh-CN", "ko"},
      {"做 a snake game for me please", "zh-CN", "en"}, // one Han character counts for nothing
      {"贪吃蛇 snake game please", "zh-CN", "zh-CN"},   // 3 Han < 20 letters: undecided
      {"四字熟語", "ja", "ja"},                         // kanji alone, a Japanese child
      {"漢字練習", "ja", "ja"},
      {"漢字練習", "en", "zh-CN"},
      {"漢字練習", kNone, "zh-CN"},
      {rep("한", 5) + rep("漢", 4), "ja", "ko"}, // Hangul still decides before the locale
  };
  for (const auto& c : cases)
    EXPECT_EQ(guess_language(c.text, std::nullopt, c.locale), c.want)
        << c.text << " / " << c.locale.value_or("none");
}

TEST(GuessLanguage, TextFirstThenLangFileThenLocale) {
  fs::path dir = project("lang_demo");
  // These three words are too weak to settle on English against a ja locale or a ko file, unlike
  // "make a cool game", which gives en even under ja.
  EXPECT_EQ(guess_language("make a game", dir, "ja"), "ja"); // no .lang yet
  write_text(dir / ".lang", "ko\n");
  EXPECT_EQ(guess_language("make a game", dir, "ja"), "ko");
  EXPECT_EQ(guess_language("make a game", dir, kNone), "ko");
  EXPECT_EQ(guess_language("", dir, "en"), "ko");
  EXPECT_EQ(guess_language("做个游戏吧", dir, "en"), "zh-CN"); // the text wins over the file

  struct FileCase {
    std::string content;
    LangCode want;
  };
  // Surrounding whitespace is trimmed, but the code must match exactly: "JA", an unknown code and
  // invalid UTF-8 are passed over. So is th, although Thai text can lead to that guess. Those rows
  // end in the en locale.
  const std::vector<FileCase> files = {
      {"ja\n", "ja"}, {" zh-TW ", "zh-TW"}, {"en", "en"}, {"th", "en"}, // th: locale
      {"fr", "en"},   {"JA", "en"},         {"", "en"},   {"\xff\xfe", "en"},
  };
  for (const auto& f : files) {
    write_text(dir / ".lang", f.content);
    EXPECT_EQ(guess_language("ok", dir, "en"), f.want) << f.content;
  }
}

TEST(GuessLanguage, LangFileThroughALinkOrAsAPipeIsPassedOver) {
  fs::path dir = project("linked_lang");
  fs::path outside = pebblix::test::current_home().root() / "elsewhere.txt";
  write_text(outside, "ja");
  // The target holds a valid code, so a reader that followed the link would answer ja.
  fs::create_symlink(outside, dir / ".lang");
  EXPECT_EQ(guess_language("ok", dir, "en"), "en");
  fs::remove(dir / ".lang");
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir / ".lang").c_str(), 0600), 0);
  EXPECT_EQ(guess_language("ok", dir, "en"), "en"); // and does not block
}

TEST(LanguageTexts, EachCodeHasItsOwnAndTheRestGetZhCn) {
  const std::vector<std::vector<std::string>> titles = {
      {"zh-CN", "【孩子的语言】", "【重要】", "【范围】", "【绝不默认英文 — 对照】"},
      {"zh-TW", "【孩子的語言】", "【重要】", "【範圍】", "【絕不默認英文 — 對照】"},
      {"en", "【KID'S LANGUAGE】", "【IMPORTANT】", "【SCOPE】",
       "【Every visible label is English】"},
      {"ja", "【子どもの言語】", "【重要】", "【範囲】", "【英語をデフォルトにしない — 対照】"},
      {"ko", "【아이의 언어】", "【중요】", "【범위】", "【영어를 기본값으로 쓰지 말 것 — 대조】"},
      {"th", "【ภาษาของเด็ก】", "【สำคัญ】", "【ขอบเขต】",
       "【อย่าใช้ภาษาอังกฤษเป็นค่าเริ่มต้น — ตัวอย่างเทียบ】"},
  };
  // Sets count the different texts: if two codes shared one, the totals checked after the loop
  // would come out lower.
  std::set<std::string_view> directives, rules, fixes;
  for (const auto& t : titles) {
    const std::string& code = t[0];
    std::string_view d = language_directive(code);
    ASSERT_TRUE(d.starts_with("\n\n")) << code;
    // Four sections, blank lines between them, each opened by its title.
    size_t at = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      std::string head = "\n\n" + t[i];
      // Searching from the end of the previous title makes the order of the sections part of the
      // check.
      size_t found = d.find(head, at);
      ASSERT_NE(found, std::string_view::npos) << code << " " << t[i];
      if (i == 1) {
        EXPECT_EQ(found, 0u) << code;
      }
      at = found + head.size();
    }
    EXPECT_NE(d.find("(" + code + ")"), std::string_view::npos) << code;
    directives.insert(d);
    std::string_view r = ui_language_rule(code);
    if (code == "en") {
      EXPECT_EQ(r, "");
    } else {
      EXPECT_TRUE(r.ends_with("\n\n")) << code;
      rules.insert(r);
    }
    // en is left out because it gets the zh-CN request; its rule, in contrast, is empty.
    if (code != "en")
      fixes.insert(ui_language_fix_request(code));
  }
  EXPECT_EQ(directives.size(), 6u);
  EXPECT_EQ(rules.size(), 5u);
  EXPECT_EQ(fixes.size(), 5u);
  EXPECT_TRUE(ui_language_rule("ja").starts_with("【必須】"));
  EXPECT_TRUE(ui_language_rule("ko").starts_with("【필수】"));
  EXPECT_TRUE(ui_language_rule("th").starts_with("【บังคับ】"));
  EXPECT_TRUE(ui_language_rule("zh-TW").starts_with("【硬性要求】這個"));

  // Codes are matched whole and with case: bare zh and ZH-TW count as unknown, just like fr or no
  // code.
  for (const LangCode& other : {kNone, LangCode("fr"), LangCode("zh"), LangCode("ZH-TW")}) {
    EXPECT_EQ(language_directive(other), language_directive("zh-CN"));
    EXPECT_EQ(ui_language_rule(other), ui_language_rule("zh-CN"));
    EXPECT_EQ(ui_language_fix_request(other), ui_language_fix_request("zh-CN"));
  }
  EXPECT_EQ(ui_language_fix_request("en"), ui_language_fix_request("zh-CN"));
}

TEST(LanguageTexts, QuotedTextsAreExact) {
  EXPECT_NE(language_directive("zh-CN").find(
                "\n\n【孩子的语言】孩子的界面是简体中文 (zh-CN). 用简体中文跟他对话, "
                "代码注释 / README / 作品内界面文字 (按钮 / 标题 / 提示语 / 标签) "
                "都用简体中文."),
            std::string_view::npos);
  EXPECT_EQ(ui_language_rule("zh-CN"),
            "【硬性要求】这个作品里孩子看得见的每一个界面文字(按钮/标题/标签/提示/占位符/菜单)"
            "必须用简体中文。凡是你打算用英文单词做界面文字的地方,一律改成简体中文。"
            "(代码里的函数名/变量名保持英文,那是代码不是界面文字。)\n\n");
  // size() counts UTF-8 bytes, three for a Chinese character, so this is not a number of
  // characters.
  EXPECT_EQ(ui_language_rule("zh-CN").size(), 305u);
  EXPECT_EQ(ui_language_fix_request("zh-CN"),
            "把这个作品里所有界面上看得到的文字改成简体中文, 功能和布局不变, 只改显示文字 "
            "(按钮/标题/标签/提示). 函数名/变量名保持英文.");
  EXPECT_EQ(ui_language_fix_request("zh-TW"),
            "把這個作品裡所有介面上看得到的文字改成繁體中文, 功能和佈局不變, 只改顯示文字 "
            "(按鈕/標題/標籤/提示). 函式名/變數名保持英文.");
  EXPECT_EQ(ui_language_fix_request("zh-CN").size(), 176u);
  EXPECT_EQ(ui_language_fix_request("zh-TW").size(), 176u);
}

TEST(RememberProjectLang, WritesOnlyANewFileForTheFiveCodes) {
  fs::path dir = project("remember");
  // th is refused although guess_language() can return it, which agrees with the reader passing
  // over a .lang of th.
  for (std::string code : {"th", "fr", "", "zh"}) {
    remember_project_lang(dir, code);
    EXPECT_FALSE(fs::exists(dir / ".lang")) << code;
  }
  remember_project_lang(dir, "ko");
  EXPECT_EQ(read_text(dir / ".lang"), "ko"); // no line break
  remember_project_lang(dir, "ja");
  EXPECT_EQ(read_text(dir / ".lang"), "ko");

  // A dangling link is not written through.
  fs::path other = project("remember_link");
  // The target must not exist beforehand, so that finding it later would prove a write through the
  // link.
  fs::path target = pebblix::test::current_home().root() / "planted";
  fs::create_symlink(target, other / ".lang");
  remember_project_lang(other, "en");
  EXPECT_FALSE(fs::exists(target));
  remember_project_lang(project("gone") / "missing", "en"); // never fails
}

TEST(VisibleHtmlText, Table) {
  // Tags vanish without leaving a space, so neighbouring texts join, as in "menusave". Head,
  // script, style, pre, code and comments go with their content, tabs and line breaks become
  // spaces, and letters are lowered, Ä included. A script tag ending in a slash still opens a
  // script, so "hidden" is dropped up to the closing tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Start <b>Game</b></p>", "start game"},
      {"<html><head><title>X</title></head><body>Hi</body></html>", "hi"},
      {"<SCRIPT>var a='<b>';</SCRIPT>Play", "play"},
      {"a<style>p{}</style>b<!-- c -->d<pre>e</pre>f<code>g</code>h", "abdfh"},
      {"<script src=x.js></script>ok<style\n>x</style>!", "ok!"},
      {"a\tb\nc\rd", "a b c d"},
      {"x<b", "x"},                   // no ">": the rest goes
      {"x<script>never closed", "x"}, // no closing text: the rest goes
      {"ÄÖ Über", "äö über"},
      // A tag-name boundary: these are not head, title, code or pre.
      {"<body><header>Menu</header><p>Save</p></body>", "menusave"},
      {"<title-bar>Top</title-bar> Next", "top next"},
      {"<code-box>Box</code-box>", "box"},
      {"<pref>P</pref><scripts>S</scripts>", "ps"},
      {"<script/>hidden</script>shown", "shown"},
      {"a<head", "a"},
  };
  for (const auto& [html, want] : cases)
    EXPECT_EQ(visible_html_text(html), want) << html;
}

TEST(CountEnglishUiWords, Thresholds) {
  // "game" counts as a distinct word but is not an interface word; those that are come out sorted.
  EXPECT_EQ(count_english_ui_words("start game score", "zh-CN"),
            "target_chars=0 english_ui_words=[score,start] distinct_en_words=3");
  // Four characters of the target script are enough to clear the text; three, in the next check,
  // are not.
  EXPECT_EQ(count_english_ui_words("start game score 开始游戏", "zh-CN"), std::nullopt);
  EXPECT_EQ(count_english_ui_words("start game score 开始游", "zh-CN"),
            "target_chars=3 english_ui_words=[score,start] distinct_en_words=3");
  EXPECT_EQ(count_english_ui_words("", "zh-CN"), std::nullopt);

  // Two interface words need at least 8 letters.
  EXPECT_EQ(count_english_ui_words("yes no", kNone), std::nullopt); // 5 letters
  EXPECT_EQ(count_english_ui_words("yes no win", kNone),            // 8 letters
            "target_chars=0 english_ui_words=[no,win,yes] distinct_en_words=3");
  // Without them: 12 distinct words of two letters or more, and 40 letters.
  std::string eleven = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo";
  // Its 57 letters already pass 40, so only the missing twelfth word keeps it from being reported.
  EXPECT_EQ(count_english_ui_words(eleven, kNone), std::nullopt);
  std::string twelve = eleven + " lima";
  EXPECT_EQ(count_english_ui_words(twelve, kNone),
            "target_chars=0 english_ui_words=[] distinct_en_words=12");
  EXPECT_EQ(count_english_ui_words(twelve + " start", kNone),
            "target_chars=0 english_ui_words=[start] distinct_en_words=13");
  EXPECT_EQ(count_english_ui_words("ab cd ef gh ij kl mn op qr st uv wx", kNone),
            std::nullopt); // 12 words, 24 letters
  // Repeats count once, whatever their case, and two interface words are enough for a report.
  EXPECT_EQ(count_english_ui_words("Start START start Score", kNone),
            "target_chars=0 english_ui_words=[score,start] distinct_en_words=2");
}

TEST(CountEnglishUiWords, TargetSetPerCode) {
  // Holds enough interface words to be reported, unless four characters of the target script
  // follow.
  const std::string english = "start score menu ";
  struct Case {
    LangCode code;
    std::string four_of_target; // four characters of the code's own script
    std::string four_other;     // four characters that do not count for it
  };
  // Han is the target for en, fr and no code, just as for zh-CN, while ja counts both kana and
  // Han. The Thai word in the th row has seven code points, above the four needed.
  const std::vector<Case> cases = {
      {"ko", "한국어다", "漢字漢字"}, {"ja", "ひらがな", "한국어다"},
      {"ja", "漢字漢字", "㐀㐀㐀㐀"}, // ja counts U+4E00..U+9FFF only, not extension A
      {"th", "ภาษาไทย", "漢字漢字"},  {"en", "漢字漢字", "ひらがな"},
      {"fr", "漢字漢字", "한국어다"}, {"zh-CN", "㐀漢字字", "ひらがな"},
      {"zh-TW", "漢字漢字", "ภาษา"},  {kNone, "漢字漢字", "한국어다"},
  };
  for (const auto& c : cases) {
    std::string label = c.code.value_or("none");
    EXPECT_EQ(count_english_ui_words(english + c.four_of_target, c.code), std::nullopt) << label;
    EXPECT_TRUE(count_english_ui_words(english + c.four_other, c.code).has_value()) << label;
  }
}

TEST(TruncateChars, CountsCharacters) {
  // The mark comes on top of the limit: 201 letters cut at 200 give 201 characters. Text exactly
  // at the limit is returned unchanged.
  EXPECT_EQ(truncate_chars(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  EXPECT_EQ(truncate_chars(std::string(200, 'a'), 200), std::string(200, 'a'));
  // 字 takes three bytes, so a limit applied to bytes would cut inside the first character.
  EXPECT_EQ(truncate_chars(rep("字", 3), 2), rep("字", 2) + "…");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("ab", 0), "…");
}

} // namespace
} // namespace pebblix::turn

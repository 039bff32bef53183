/*
 * Checks the text side of directives: how a reply is stripped for display, how much of a
 * half-received reply may be shown, and how keyring attributes are read and secrets masked. The
 * functions must agree on where a directive begins and ends, because a stream is cut at
 * safe_prefix_len and each slice is then stripped without sight of the others. The tables fix the
 * single rules; the random test at the end joins them and compares the slices with strip_tags over
 * the whole reply.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memory/directive_tags.hpp"
#include "memory/tag_strip.hpp"

namespace pebblix::memory {
namespace {

// The sample start-up strips to check itself.
TEST(StripTags, SelfTestSampleLeavesNoMarker) {
  std::string out = strip_tags(strip_self_test_sample());
  EXPECT_EQ(out, "前文  中  中  中  中  中  中  尾文");
  for (const char* m :
       {"[REMEMBER", "[FORGET", "[TODO", "[RECALL", "[/REMEMBER", "[/FORGET", "[/TODO", "[/RECALL"})
    EXPECT_EQ(out.find(m), std::string::npos) << m;
}

TEST(StripTags, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a [REMEMBER]x[/REMEMBER] b", "a  b"},
      {"keep [FORGET]unclosed", "keep "},
      {"keep [TODO when='x' no bracket", "keep "},
      {"[TODO]a[/TODO]", ""},
      {"[TODOx] stays", "[TODOx] stays"},
      {"[RECALLs] stays", "[RECALLs] stays"},
      {"ends with [TODO", "ends with [TODO"},
      {"[TODO_DONE]a[/TODO_DONE]b", "b"},
      {"[REMEMBER]" + std::string(600, 'a') + "[/REMEMBER]!", "!"},
      {"[REMEMBER]a [FORGET]b[/FORGET] c[/REMEMBER]d", "d"},
      // Keyring: a quoted ']' or '[' does not end it; a refused one vanishes all the same.
      {"x[REMEMBER_KEYRING service='a.b' account='u' password='p]['] y", "x y"},
      {"x[REMEMBER_KEYRING service='s' account='u' password='p'] y", "x y"},
      // The first ']' outside quoted stretches ends it, a '[' before it does not.
      {"x [REMEMBER_KEYRING service=roblox account=mia password=abc[1]] y", "x ] y"},
      {"x[REMEMBER_KEYRING service='s' [REMEMBER]f[/REMEMBER]y", "xf[/REMEMBER]y"},
      // Without such a ']' it ends before the first '[' outside quoted stretches, else at the end.
      {"x[REMEMBER_KEYRING service='[' [b y", "x[b y"},
      {"x[REMEMBER_KEYRING service='s' [REMEMBER_KEYRING [c", "x[c"},
      {"x[REMEMBER_KEYRING service='s", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

TEST(SafePrefixLen, Table) {
  struct Case {
    std::string in;
    size_t len;
  };
  const std::vector<Case> cases = {
      {"no bracket", 10},
      {"ab[", 2},
      {"ab[REME", 2},
      {"ab[REMEMBER]x[/REMEMBER] more", 29},
      {"ab[REMEMBER]x", 2},
      {"ab[a", 4},
      {"ab[TODO_DO", 2},
      {"ab[TODO_DONE]x[/TODO_DONE]", 26},
      {"ab[TODO", 2},
      {"ab[RECALL", 2},
      {"ab[TODOx", 8},
      {"ab[REMEMBER_KEYRING password='a]b", 2},
      {"ab[REMEMBER_KEYRING password='a]b']", 35},
      // Held back until the ']' that ends it has come, however many '[' come first.
      {"x [REMEMBER_KEYRING password=abc[", 2},
      {"x [REMEMBER_KEYRING password=abc[1", 2},
      {"x [REMEMBER_KEYRING password=abc[1]", 35},
      {"x [REMEMBER_KEYRING password=abc[1]] y", 38},
      {"ok [TODO p='x']t[/TODO] [", 24},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_prefix_len(c.in), c.len) << c.in;
}

TEST(KeyringTag, ParsesOnlyInsideItsOwnSpan) {
  // The attributes may come in any order and with either quote, and the quoted ']' in the password
  // does not end the directive. The consumed length includes the closing ']': 17 + 13 + 15 + 15 +
  // 1 = 61, which leaves " rest" to the caller.
  auto t =
      parse_keyring_tag("[REMEMBER_KEYRING account=\"me\" password='p]w' service='mail'] rest");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->service, "mail");
  EXPECT_EQ(t->account, "me");
  EXPECT_EQ(t->password, "p]w");
  EXPECT_EQ(t->consumed, 61u);
  // An attribute that only appears after the directive is never read.
  EXPECT_FALSE(parse_keyring_tag("[REMEMBER_KEYRING service='s' account='a'] password='leak']"));
  // The end is the offset just past the directive. Here it is 17 + 12 + 12 + 1 = 42, so the
  // password that follows lies outside and cannot be taken for an attribute.
  EXPECT_EQ(keyring_directive_end("[REMEMBER_KEYRING service='s' account='a'] password='x'"), 42u);
  EXPECT_EQ(keyring_directive_end("[REMEMBER_KEYRING password=abc[1]] y"), 33u);
  // No ']' closes this one, so it ends before the first '[' outside quotes, at offset 24; the
  // quoted '[' at 21 is passed over. In the next case the quote never closes, and the directive
  // takes all 23 bytes.
  EXPECT_EQ(keyring_directive_end("[REMEMBER_KEYRING a='[' [b [c"), 24u);
  EXPECT_EQ(keyring_directive_end("[REMEMBER_KEYRING a='[]"), 23u);
  // In order: an empty value, a '/' in the service, a control character in the account, a password
  // without quotes, and no closing ']'. The dotted case below shows that the limits on the
  // service's characters do not hold for the account.
  for (std::string bad : {"[REMEMBER_KEYRING service='' account='a' password='p']",
                          "[REMEMBER_KEYRING service='a/b' account='a' password='p']",
                          "[REMEMBER_KEYRING service='s' account='a\tb' password='p']",
                          "[REMEMBER_KEYRING service='s' account='a' password=p]",
                          "[REMEMBER_KEYRING service='s' account='a' password='p'"})
    EXPECT_FALSE(parse_keyring_tag(bad)) << bad;
  auto dotted = parse_keyring_tag("[REMEMBER_KEYRING service='s' account='a.b\\c' password='p']");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->account, "a.b\\c");
}

TEST(TagAttrs, ExtractAndTypes) {
  EXPECT_EQ(extract_tag_attr(" project='p' when=\"明天\"", "when"), "明天");
  // The name must start at a boundary, so the "project" inside "xproject" is passed over and the
  // search goes on to the next one. An ideographic space is a boundary as well.
  EXPECT_EQ(extract_tag_attr("xproject='p' project='q'", "project"), "q");
  // An empty value is a value, distinct from the missing result that an unclosed or unquoted
  // attribute gives below.
  EXPECT_EQ(extract_tag_attr("project=''", "project"), "");
  EXPECT_EQ(extract_tag_attr("\u3000needle='boss'", "needle"), "boss");
  EXPECT_FALSE(extract_tag_attr(" project='open", "project"));
  EXPECT_FALSE(extract_tag_attr(" project=p", "project"));
  EXPECT_EQ(parse_recall_types(" memory, ,todos ,"), (std::vector<std::string>{"memory", "todos"}));
  // DEL counts as a control character, but the high bytes of UTF-8 text must not, or Chinese text
  // would be refused.
  EXPECT_TRUE(has_ascii_control("a\x7f"));
  EXPECT_FALSE(has_ascii_control("普通 text"));
}

TEST(RedactSecrets, MasksSecureBodiesAndKeyringDirectives) {
  // The last body has no closing marker, as when a reply is cut off, and must be masked all the
  // same.
  std::string in = "ctx [REMEMBER_SECURE]138 1234 5678[/REMEMBER_SECURE] and "
                   "[REMEMBER_KEYRING service='s' account='a' password='hunter2'] and "
                   "[REMEMBER]x [REMEMBER_SECURE]nested-secret[/REMEMBER_SECURE][/REMEMBER] "
                   "[REMEMBER_SECURE]cut";
  std::string out = redact_secrets(in);
  for (const char* secret : {"138 1234", "hunter2", "nested-secret", "cut"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_NE(out.find("ctx [REMEMBER_SECURE][已隐藏][/REMEMBER_SECURE] and"), std::string::npos);
  EXPECT_NE(out.find("[REMEMBER]x "), std::string::npos);
}

// Random replies built from marker fragments, quotes, brackets and words; one password per
// keyring directive, written in letters that nothing else in the corpus uses.
std::string random_reply(std::mt19937& rng, std::vector<std::string>& passwords) {
  static const std::vector<std::string> parts = {"hello ",
                                                 "孩子 ",
                                                 "[",
                                                 "]",
                                                 "'",
                                                 "\"",
                                                 "[REMEMBER]",
                                                 "[/REMEMBER]",
                                                 "[REMEMBER_SECURE]",
                                                 "[/REMEMBER_SECURE]",
                                                 "[FORGET]",
                                                 "[/FORGET]",
                                                 "[TODO",
                                                 "[TODO ",
                                                 "[TODO]",
                                                 "[/TODO]",
                                                 "[TODO_DONE]",
                                                 "[/TODO_DONE]",
                                                 "[RECALL ",
                                                 "[RECALL]",
                                                 "[/RECALL]",
                                                 "[REME",
                                                 "[TODOx",
                                                 " project='p'",
                                                 "x",
                                                 "\t",
                                                 "[REMEMBER_KEYRING"};
  std::string out;
  int n = std::uniform_int_distribution<int>(1, 25)(rng);
  for (int i = 0; i < n; ++i) {
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
      // The fixed start gives every password at least one letter that has_pw_letter looks for; the
      // six characters after it could all be brackets.
      std::string pw = "QZ";
      for (int k = 0; k < 6; ++k)
        pw += "QZJ]["[std::uniform_int_distribution<int>(0, 4)(rng)];
      passwords.push_back(pw);
      out += "[REMEMBER_KEYRING service='s' account='a' password='" + pw + "']";
    } else {
      out += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(rng)];
    }
  }
  return out;
}

TEST(Streaming, SlicesAtSafeLengthsStripToTheWhole) {
  auto has_pw_letter = [](std::string_view t) {
    return t.find_first_of("QZJ") != std::string_view::npos;
  };
  // The fixed seed lets a failing reply be produced again with the same standard library.
  std::mt19937 rng(20261216);
  // Counts the rounds that hold a password and are also checked for leaks. The final expectation
  // on it keeps the leak checks from passing merely because few rounds reached them.
  int strict = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> passwords;
    std::string full = random_reply(rng, passwords);
    // A keyring directive opened earlier and never closed can swallow a later one's quotes;
    // only where the whole reply shows no password byte must every slice show none.
    bool check = !has_pw_letter(strip_tags(full));
    strict += check && !passwords.empty();
    std::string shown;
    size_t done = 0;
    for (size_t got = 0; got < full.size();) {
      // Steps of 1 to 7 bytes cut markers, quotes and even the three-byte characters at arbitrary
      // places.
      got = std::min(full.size(), got + std::uniform_int_distribution<size_t>(1, 7)(rng));
      // Asked of everything received so far, not of the part after done, so the answer is an
      // offset into the whole reply. It may stand still while a directive is open, and then
      // nothing is shown.
      size_t safe = safe_prefix_len(std::string_view(full).substr(0, got));
      ASSERT_LE(safe, got);
      if (safe > done) {
        std::string slice = strip_tags(std::string_view(full).substr(done, safe - done));
        if (check) {
          ASSERT_FALSE(has_pw_letter(slice)) << full;
        }
        shown += slice;
        done = safe;
      }
    }
    // The scanner's shortcut for open keyring directives finds the same spans as the plain lexer.
    DirectiveScanner scan(full);
    for (size_t p = 0;;) {
      auto a = scan.next(p);
      auto b = directive_span(full, p);
      ASSERT_EQ(a.has_value(), b.has_value()) << full;
      if (!a)
        break;
      ASSERT_EQ(a->begin, b->begin) << full;
      ASSERT_EQ(a->end, b->end) << full;
      ASSERT_EQ(a->closed, b->closed) << full;
      // A span that does not move past p would repeat for ever, and after one that drops the rest
      // there is nothing left to scan.
      if (a->end <= p || drops_rest(*a))
        break;
      p = a->end;
    }
    std::string rest = strip_tags(std::string_view(full).substr(done));
    if (check) {
      ASSERT_FALSE(has_pw_letter(rest)) << full;
    }
    shown += rest;
    ASSERT_EQ(shown, strip_tags(full)) << full;
  }
  EXPECT_GT(strict, 500);
}

} // namespace
} // namespace pebblix::memory

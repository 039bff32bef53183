/*
 * Table tests for the two steps that turn a model's reply into a work page: cutting the HTML out
 * of the surrounding text, then checking that it is complete. Both run on plain strings and touch
 * no files.
 */
#include "works/work_page.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pebblix::works {
namespace {

TEST(ExtractHtmlDocument, Table) {
  struct Case {
    std::string reply, expect;
  };
  const std::vector<Case> cases = {
      {"```html\n\n<html>a</html>\n```", "<html>a</html>"},
      {"  ```HTML\n<p>x</p>```  ", "<p>x</p>"},
      {"```\n<div></div>\n```", "<div></div>"},
      {"Here it is: <!DOCTYPE html><html></html> enjoy!", "<!DOCTYPE html><html></html>"},
      {"x <!doctype html><html></html><html></html> y",
       "<!doctype html><html></html><html></html>"},
      {"see <html lang=en>never closed", "<html lang=en>never closed"},
      {"  just words  ", "just words"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_html_document(c.reply), c.expect) << c.reply;
}

TEST(ValidateWorkHtml, Table) {
  // Padding lifts the short snippets past the length check, which answers first: 63 bytes of x
  // also lack every tag, yet only the length is reported. Tags match in any case, so SCRIPT and
  // script count together as 2 opened against 1 closed.
  const std::string pad(64, ' ');
  struct Case {
    std::string html;
    bool ok;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {std::string(63, 'x'), false, "文件太短 (63 bytes)"},
      {pad + "<body></body></html>", false, "缺 <html> 标签"},
      {pad + "<HTML><body>", false, "缺 </html> 闭合"},
      {pad + "<html><SCRIPT></script><script></HTML>", false, "script 标签未闭合: 2 开 / 1 闭"},
      {pad + "<html><script></SCRIPT></html>", true, "ok"},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = validate_work_html(c.html);
    EXPECT_EQ(ok, c.ok) << c.html;
    EXPECT_EQ(msg, c.msg) << c.html;
  }
}

} // namespace
} // namespace pebblix::works

/*
 * Checks both text forms of AppError from one table: the display string puts the detail after a
 * Chinese prefix, and the JSON is an object with one key, or a bare string without detail.
 */
#include <gtest/gtest.h>

#include "platform/app_error.hpp"

namespace pebblix {
namespace {

TEST(AppError, DisplayAndJsonForms) {
  struct Case {
    AppError e;
    const char* display;
    const char* json;
  } cases[] = {
      {AppError::db_open("x"), "打开数据库失败: x", R"({"DbOpen":"x"})"},
      {AppError::db_op("x"), "数据库操作失败: x", R"({"DbOp":"x"})"},
      {AppError::deepseek("超时"), "调 DeepSeek 失败: 超时", R"({"Deepseek":"超时"})"},
      {AppError::no_api_key(), "环境变量 DEEPSEEK_API_KEY 没设置", R"("NoApiKey")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.to_json().dump(), c.json);
  }
}

} // namespace
} // namespace pebblix

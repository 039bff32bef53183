/*
 * Renders the command error as a message for people or as JSON, where a kind with a payload
 * becomes a one-key object and NoApiKey a bare string.
 */
#include "platform/app_error.hpp"

namespace pebblix {

std::string AppError::display() const {
  switch (kind_) {
  case Kind::DbOpen:
    return "打开数据库失败: " + text_;
  case Kind::DbOp:
    return "数据库操作失败: " + text_;
  case Kind::Deepseek:
    return "调 DeepSeek 失败: " + text_;
  case Kind::NoApiKey:
    return "环境变量 DEEPSEEK_API_KEY 没设置";
  }
  // Reached only by a value outside the enumerators.
  return text_;
}

Json AppError::to_json() const {
  switch (kind_) {
  case Kind::DbOpen:
    return Json{{"DbOpen", text_}};
  case Kind::DbOp:
    return Json{{"DbOp", text_}};
  case Kind::Deepseek:
    return Json{{"Deepseek", text_}};
  case Kind::NoApiKey:
    return Json("NoApiKey");
  }
  return Json(text_);
}

} // namespace pebblix

#pragma once
// The one error of the commands. Subsystems below the application core return it too, so it
// lives here rather than in app/.
#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pebblix {

class AppError {
public:
  enum class Kind { DbOpen, DbOp, Deepseek, NoApiKey };

  static AppError db_open(std::string text) { return {Kind::DbOpen, std::move(text)}; }
  static AppError db_op(std::string text) { return {Kind::DbOp, std::move(text)}; }
  static AppError deepseek(std::string text) { return {Kind::Deepseek, std::move(text)}; }
  static AppError no_api_key() { return {Kind::NoApiKey, {}}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for NoApiKey).
  const std::string& text() const { return text_; }
  // "数据库操作失败: x" and the like.
  std::string display() const;
  // {"DbOp":"x"}, or the bare string "NoApiKey".
  Json to_json() const;

  bool operator==(const AppError&) const = default;

private:
  AppError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <typename T> using AppResult = std::expected<T, AppError>;

} // namespace pebblix

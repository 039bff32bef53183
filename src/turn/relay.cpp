/*
 * Posts one serialized chat request, waits for the whole body and reduces it to the first choice's
 * content, stopping at the first step that fails.
 */
#include "turn/relay.hpp"

#include "platform/json_strict.hpp"

namespace pebblix::turn {

AppResult<std::optional<std::string>>
ask_whole(const Relay& relay, const ChatCompletionRequest& request, std::string_view prefix) {
  auto reply =
      relay.http.post_json(relay.url, relay.api_key, serialize_chat_request(request), relay.stop);
  if (!reply) {
    // The starting label serves every kind other than Status and Body, so a newly added kind would
    // read as a network error.
    const char* what = "网络错误: ";
    if (reply.error().kind == platform::HttpError::Kind::Status)
      what = "API 错误: ";
    else if (reply.error().kind == platform::HttpError::Kind::Body)
      what = "响应读取: ";
    return std::unexpected(AppError::deepseek(std::string(prefix) + what + reply.error().text));
  }
  auto value = platform::parse_json_bounded(reply->body);
  if (!value)
    return std::unexpected(AppError::deepseek(std::string(prefix) + "JSON 解析: " + value.error()));
  return first_choice_content(*value);
}

} // namespace pebblix::turn

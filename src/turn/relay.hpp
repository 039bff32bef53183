#pragma once
// One request to the chat-completions relay: the shared client, the settings it posts with and
// the stop token of the task that waits for it.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app_error.hpp"
#include "platform/http.hpp"
#include "turn/chat_records.hpp"

namespace pebblix::turn {

struct Relay {
  const platform::HttpClient& http;
  std::string_view url;
  std::string_view model;
  std::string_view api_key;
  std::stop_token stop;
};

// Sends a request that is read whole; the value is the first choice's string content, none when
// the reply has none. Failures are Deepseek errors "<prefix>网络错误: …" (send),
// "<prefix>API 错误: …" (status), "<prefix>响应读取: …" (body) and "<prefix>JSON 解析: …".
AppResult<std::optional<std::string>>
ask_whole(const Relay& relay, const ChatCompletionRequest& request, std::string_view prefix);

} // namespace pebblix::turn

#pragma once
// One dream run: the gated memory dream, then up to three project dreams.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "dream/services.hpp"
#include "platform/app_error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "turn/relay_config.hpp"

namespace pebblix::dream {

struct RelayFailure {
  enum class Kind { Net, Http, Body, Json, NoContent } kind;
  std::string text;
};

// Posts the prompt as the dream's chat-completions request and gives the cleaned content.
std::expected<std::string, RelayFailure> dream_exchange(const platform::HttpClient& http,
                                                        const turn::RelayConfig& relay,
                                                        std::string_view prompt,
                                                        std::stop_token stop);

// The request body the dream posts.
std::string dream_request_body(std::string_view model, std::string_view prompt);

// Trims, drops leading "```json" and "```" fences and trailing "```" fences, trims again.
std::string clean_dream_content(std::string_view content);

// The run result ({"status": "ok" | "skip" | "fail", …}), or the Deepseek error of an unreadable
// or non-JSON reply body.
AppResult<Json> run_dreams(const Services& s, const platform::HttpClient& http,
                           const turn::RelayConfig& relay, std::stop_token stop = {});

} // namespace pebblix::dream

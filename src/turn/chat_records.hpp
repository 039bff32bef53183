#pragma once
// The records that cross the chat-completions relay and the front end on the way of a direct
// turn: the request body, token usage, the streaming event payload and the turn's result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chat_turn.hpp"
#include "platform/json.hpp"

namespace pebblix::turn {

struct ChatTemplateKwargs {
  bool enable_thinking = false;
};

struct ExtraBody {
  ChatTemplateKwargs chat_template_kwargs;
};

// A message entry has ChatTurn's JSON form.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatTurn> messages;
  bool stream = false;
  float temperature = 0;
  std::optional<ExtraBody> extra_body;
};

struct TokenCounts {
  uint32_t prompt = 0;
  uint32_t completion = 0;
  uint32_t total = 0;
  bool operator==(const TokenCounts&) const = default;
};

// The payload of ask_progress.
struct StreamChunk {
  uint64_t char_count = 0; // characters shown so far, this piece included
  std::string delta;
  bool operator==(const StreamChunk&) const = default;
};

struct DirectAskResult {
  std::string html;
  uint64_t history_count = 0;
  TokenCounts tokens;
};

// The request every sender of this program makes: thinking switched off.
ChatCompletionRequest chat_request(std::string model, std::vector<ChatTurn> messages, bool stream,
                                   float temperature);

// Compact writers, members in their fixed order, appending to `out`.
void serialize_chat_request(const ChatCompletionRequest& r, std::string& out);
void serialize_extra_body(const ExtraBody& b, std::string& out);
void serialize_chat_template_kwargs(const ChatTemplateKwargs& k, std::string& out);
void serialize_token_counts(const TokenCounts& t, std::string& out);
void serialize_stream_chunk(const StreamChunk& c, std::string& out);
void serialize_direct_ask_result(const DirectAskResult& r, std::string& out);
std::string serialize_chat_request(const ChatCompletionRequest& r);

// The same records as JSON values, for event payloads and command answers.
Json to_json(const TokenCounts& t);
Json to_json(const StreamChunk& c);
Json to_json(const DirectAskResult& r);

// The shortest decimal that reads back as the same float; "null" when not finite.
std::string float_text(float f);

// The JSON value of a "data: " line, or none (no such prefix, "[DONE]", not JSON).
std::optional<Json> parse_data_line(std::string_view line);
// The first choice's delta content of a data line's value.
std::optional<std::string> stream_delta_of(const Json& chunk);
std::optional<TokenCounts> usage_of(const Json& chunk);

std::optional<std::string> parse_stream_delta(std::string_view line);
std::optional<TokenCounts> parse_usage(std::string_view line);

// The string content of the first choice's message in a whole (non-streamed) reply.
std::optional<std::string> first_choice_content(const Json& reply);

} // namespace pebblix::turn

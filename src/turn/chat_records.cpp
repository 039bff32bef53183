/*
 * Builds the JSON text of a chat-completions request and reads the pieces of the reply that a turn
 * needs. Request bodies are put together by hand, member by member, while events and results go
 * through a Json value and are dumped from there. On the way back, a streamed line first becomes a
 * Json value, from which the text delta and the token usage are taken separately; a whole reply is
 * read directly from its Json value. The readers answer an unexpected shape with none, so a caller
 * can pass over lines that carry nothing for it.
 */
#include "turn/chat_records.hpp"

#include <charconv>
#include <cmath>

#include "platform/json_strict.hpp"
#include "platform/text.hpp"

namespace pebblix::turn {
namespace {

// Goes through Json for quoting and escaping. The replace handler turns invalid UTF-8 into U+FFFD,
// where the default handler would throw.
void append_json_string(std::string& out, std::string_view s) {
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// Sets extra_body every time, so a request built here states enable_thinking as false instead of
// leaving it to the server's default.
ChatCompletionRequest chat_request(std::string model, std::vector<ChatTurn> messages, bool stream,
                                   float temperature) {
  return {std::move(model), std::move(messages), stream, temperature,
          ExtraBody{ChatTemplateKwargs{false}}};
}

std::string float_text(float f) {
  // JSON has no NaN or infinity, and to_chars would write them as bare words that break the body.
  if (!std::isfinite(f))
    return "null";
  char buf[64];
  // Formatting as float matters: 0.3f gives 0.3, while widening it to double first would give
  // 0.30000001192092896.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

void serialize_chat_template_kwargs(const ChatTemplateKwargs& k, std::string& out) {
  out += k.enable_thinking ? R"({"enable_thinking":true})" : R"({"enable_thinking":false})";
}

void serialize_extra_body(const ExtraBody& b, std::string& out) {
  out += R"({"chat_template_kwargs":)";
  serialize_chat_template_kwargs(b.chat_template_kwargs, out);
  out += '}';
}

// Appends to out without clearing it. The member order is the order of these statements, and
// extra_body is left out altogether when unset.
void serialize_chat_request(const ChatCompletionRequest& r, std::string& out) {
  out += R"({"model":)";
  append_json_string(out, r.model);
  out += R"(,"messages":[)";
  bool first = true;
  for (const auto& m : r.messages) {
    if (!first)
      out += ',';
    first = false;
    out += R"({"role":)";
    append_json_string(out, m.role);
    out += R"(,"content":)";
    append_json_string(out, m.content);
    out += '}';
  }
  out += R"(],"stream":)";
  out += r.stream ? "true" : "false";
  out += R"(,"temperature":)";
  out += float_text(r.temperature);
  if (r.extra_body) {
    out += R"(,"extra_body":)";
    serialize_extra_body(*r.extra_body, out);
  }
  out += '}';
}

std::string serialize_chat_request(const ChatCompletionRequest& r) {
  std::string out;
  serialize_chat_request(r, out);
  return out;
}

Json to_json(const TokenCounts& t) {
  Json j = Json::object();
  j["prompt"] = t.prompt;
  j["completion"] = t.completion;
  j["total"] = t.total;
  return j;
}

Json to_json(const StreamChunk& c) {
  Json j = Json::object();
  j["char_count"] = c.char_count;
  j["delta"] = c.delta;
  return j;
}

Json to_json(const DirectAskResult& r) {
  Json j = Json::object();
  j["html"] = r.html;
  j["history_count"] = r.history_count;
  j["tokens"] = to_json(r.tokens);
  return j;
}

void serialize_token_counts(const TokenCounts& t, std::string& out) {
  out += to_json(t).dump(-1, ' ', false, Json::error_handler_t::replace);
}
void serialize_stream_chunk(const StreamChunk& c, std::string& out) {
  out += to_json(c).dump(-1, ' ', false, Json::error_handler_t::replace);
}
void serialize_direct_ask_result(const DirectAskResult& r, std::string& out) {
  out += to_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_data_line(std::string_view line) {
  std::string_view rest = platform::trim_ws_start(line);
  constexpr std::string_view prefix = "data: ";
  if (!rest.starts_with(prefix))
    return std::nullopt;
  std::string_view payload = rest.substr(prefix.size());
  if (payload == "[DONE]")
    return std::nullopt;
  auto v = platform::parse_json_bounded(payload);
  if (!v)
    return std::nullopt;
  return std::move(*v);
}

// Empty content is returned as an empty string, which differs from none. A delta holding only a
// role, or a null content, gives none.
std::optional<std::string> stream_delta_of(const Json& chunk) {
  if (!chunk.is_object())
    return std::nullopt;
  auto choices = chunk.find("choices");
  // The emptiness test has to come before element 0 is read, since indexing past the end of a
  // const array is undefined.
  if (choices == chunk.end() || !choices->is_array() || choices->empty())
    return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object())
    return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object())
    return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string())
    return std::nullopt;
  return content->get<std::string>();
}

std::optional<TokenCounts> usage_of(const Json& chunk) {
  if (!chunk.is_object())
    return std::nullopt;
  auto usage = chunk.find("usage");
  if (usage == chunk.end() || !usage->is_object())
    return std::nullopt;
  // Separates a missing key (none) from a present value that is no count (0), such as null, text,
  // a fraction or a negative number.
  auto count = [&](const char* key) -> std::optional<uint32_t> {
    auto it = usage->find(key);
    if (it == usage->end())
      return std::nullopt;
    // Unsigned is tested first because is_number_integer also holds for unsigned values.
    if (it->is_number_unsigned())
      return static_cast<uint32_t>(it->get<uint64_t>());
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
      return static_cast<uint32_t>(it->get<int64_t>());
    return 0u;
  };
  auto p = count("prompt_tokens");
  auto c = count("completion_tokens");
  auto t = count("total_tokens");
  // One missing key drops the whole record: prompt 12 and completion 5 without total_tokens give
  // none, but with a null total they give 12, 5 and 0.
  if (!p || !c || !t)
    return std::nullopt;
  return TokenCounts{*p, *c, *t};
}

std::optional<std::string> parse_stream_delta(std::string_view line) {
  auto v = parse_data_line(line);
  return v ? stream_delta_of(*v) : std::nullopt;
}

std::optional<TokenCounts> parse_usage(std::string_view line) {
  auto v = parse_data_line(line);
  return v ? usage_of(*v) : std::nullopt;
}

// Walks like stream_delta_of, but a whole reply keeps its text under message instead of delta.
std::optional<std::string> first_choice_content(const Json& reply) {
  if (!reply.is_object())
    return std::nullopt;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object())
    return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object())
    return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string())
    return std::nullopt;
  return content->get<std::string>();
}

} // namespace pebblix::turn

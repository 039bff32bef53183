/*
 * Runs one chat turn straight against the relay, without the coding agent. It loads the stored
 * conversation, lets compaction shorten it, streams the reply while emitting progress events, then
 * handles the memory tags and stores the message pair. Nothing is stored unless the stream ended
 * without error or stop, so a broken turn leaves the conversation unchanged. The chain count taken
 * at loading serves the whole turn: compaction, the returned history count and the choice of turns
 * that run a memory flush. The store is locked only while loading and while storing, not during
 * requests.
 */
#include "turn/direct_turn.hpp"

#include <algorithm>

#include "memory/dispatch_tags.hpp"
#include "memory/memory_file.hpp"
#include "platform/log.hpp"
#include "turn/reply_stream.hpp"
#include "turn/turn_gate.hpp"
#include "works/kv_shim.hpp"
#include "works/work_page.hpp"

namespace pebblix::turn {
namespace {

// Loading and storing must name the same thread, or the next turn would not find this one's
// messages.
constexpr const char* kThread = "main";

AppError store_error(const store::StoreError& e) {
  return AppError::db_op(e.outermost());
}

// The two can differ in length: the listing is capped, the chain count is not.
struct Loaded {
  std::vector<ChatTurn> history;
  uint64_t chain_count = 0;
};

AppResult<Loaded> load_history(platform::Guarded<store::StateStore>& guarded) {
  // One lock covers the listing and the count, so both describe the same state of the chain.
  auto lock = guarded.lock();
  if (!lock)
    return std::unexpected(AppError::db_op(lock.error()));
  store::StateStore& s = ***lock;
  auto listed = s.list_messages(kThread, std::nullopt);
  if (!listed)
    return std::unexpected(store_error(listed.error()));
  auto count = s.count_chain_messages(kThread);
  if (!count)
    return std::unexpected(store_error(count.error()));
  Loaded out;
  out.chain_count = *count;
  out.history.reserve(listed->size());
  for (auto& m : *listed)
    out.history.push_back({std::move(m.role), std::move(m.content)});
  return out;
}

// Appends the pair. What a listing without a limit gives afterwards follows from the count the
// turn loaded: nothing walks the chain again.
AppResult<uint64_t> store_pair(platform::Guarded<store::StateStore>& guarded,
                               const std::string& user, const std::string& reply,
                               uint64_t chain_count) {
  auto lock = guarded.lock();
  if (!lock)
    return std::unexpected(AppError::db_op(lock.error()));
  store::StateStore& s = ***lock;
  if (auto r = s.append_message(kThread, "user", user); !r)
    return std::unexpected(store_error(r.error()));
  if (auto r = s.append_message(kThread, "assistant", reply); !r)
    return std::unexpected(store_error(r.error()));
  // Holds as long as nobody else appended since the load. With a limit of 500, a chain of 499
  // gives 500, not 501.
  return std::min<uint64_t>(chain_count + 2, store::kDefaultListLimit);
}

AppError stream_error(const platform::HttpError& e) {
  switch (e.kind) {
  case platform::HttpError::Kind::Send:
    return AppError::deepseek("网络错误: " + e.text);
  case platform::HttpError::Kind::Status:
    return AppError::deepseek("API 错误: " + e.text);
  case platform::HttpError::Kind::Body:
    break;
  }
  return AppError::deepseek("流读取失败: " + e.text);
}

// Every fifth user turn: pull long-term preferences out of the conversation.
// Never fails the turn.
void memory_flush(const DirectTurn& t, const std::vector<ChatTurn>& history,
                  std::string_view prompt, const std::string& visible, uint64_t user_turn) {
  platform::logf("→ flush: user 第 {} 轮, 跑记忆 flush sub-turn", user_turn);
  std::vector<ChatTurn> messages;
  // Four more than the history: the system prompt, this turn's prompt and reply, and the closing
  // instruction. The loaded history goes in whole, even when the turn itself sent a summary.
  messages.reserve(history.size() + 4);
  messages.push_back({"system", std::string(flush_system_prompt)});
  messages.insert(messages.end(), history.begin(), history.end());
  messages.push_back({"user", std::string(prompt)});
  messages.push_back({"assistant", visible});
  messages.push_back({"user", std::string(flush_instruction)});
  auto content =
      ask_whole(t.relay, chat_request(std::string(t.relay.model), std::move(messages), false, 0.3f),
                "flush ");
  if (!content) {
    platform::logf("⚠️ flush 失败: {}, 静默降级", content.error().display());
    return;
  }
  // Only the tags count here; the flush reply is neither stored nor shown. A reply without content
  // is handled as empty text.
  auto outcome = memory::dispatch_tags(t.memory, content->value_or(""), std::nullopt);
  platform::logf("→ flush: 抽并写入 {} 条新事实 (去重后)", outcome.handled);
}

} // namespace

AppResult<DirectAskResult> run_direct_ask_turn(const DirectTurn& t, std::string_view prompt,
                                               const std::optional<std::string>& user_text) {
  // Checked before the store is read or a request is made.
  if (t.relay.api_key.empty())
    return std::unexpected(AppError::no_api_key());

  auto loaded = load_history(t.store);
  if (!loaded)
    return std::unexpected(std::move(loaded.error()));
  const std::vector<ChatTurn>& history = loaded->history;

  std::string system(direct_turn_persona);
  if (auto block = memory::load_memory_for_prompt(t.memory.paths))
    system.append("\n\n").append(*block);

  // A stop ends the turn as it is: whatever the request it aborted says, nothing is stored.
  auto stopped = [&] { return t.relay.stop.stop_requested(); };
  const auto cancelled = [] { return std::unexpected(AppError::deepseek(kCancelledText)); };
  auto summary = compact_history(t.relay, t.compaction, history, prompt, loaded->chain_count);
  // Has to come before the summary is looked at: a summary request ended by a stop comes back as
  // no summary, and the turn would go on to send the full history.
  if (stopped())
    return cancelled();
  if (!summary)
    return std::unexpected(std::move(summary.error()));

  std::vector<ChatTurn> messages;
  // Room for up to two system messages and the prompt besides the history.
  messages.reserve(history.size() + 3);
  messages.push_back({"system", std::move(system)});
  auto first_sent = history.begin();
  if (*summary) {
    messages.push_back({"system", (*summary)->block});
    // With 22 loaded messages and a tail of 6, sending starts at index 16. The min keeps the
    // iterator from going before the beginning.
    first_sent =
        history.end() - static_cast<std::ptrdiff_t>(std::min(history.size(), (*summary)->tail));
  }
  messages.insert(messages.end(), first_sent, history.end());
  messages.push_back({"user", std::string(prompt)});
  std::string body = serialize_chat_request(
      chat_request(std::string(t.relay.model), std::move(messages), true, 0.8f));

  ReplyStream stream;
  ReplyStream::Emit emit = [&](const StreamChunk& c) { t.events.emit("ask_progress", to_json(c)); };
  // Captures stream and emit by reference, so both must live until post_stream returns.
  platform::BodySink sink = [&](std::string_view bytes) { return stream.feed(bytes, emit); };
  auto sent = t.relay.http.post_stream(t.relay.url, t.relay.api_key, body, sink, t.relay.stop);
  if (stopped())
    return cancelled();
  if (!sent)
    return std::unexpected(stream_error(sent.error()));

  // Works on the finished reply, so facts from a partial one are not recorded. From here on a stop
  // is no longer checked, and the turn runs to its end.
  auto outcome = memory::dispatch_tags(t.memory, stream.raw_reply(), std::nullopt);
  if (outcome.handled != 0)
    platform::logf("→ memory: 这一轮记了 {} 条新事实", outcome.handled);

  // user_text, when given, is stored in place of the prompt the model received. The reply is
  // stored as its visible text, before the page injection below, so later turns don't send the
  // injected code back to the model.
  auto count = store_pair(t.store, user_text.value_or(std::string(prompt)), outcome.visible,
                          loaded->chain_count);
  if (!count)
    return std::unexpected(std::move(count.error()));

  // Two messages make a turn: 8 on the chain before this one make it the fifth, which flushes.
  uint64_t user_turn = loaded->chain_count / 2 + 1;
  // Comes after storing, so a failed flush can't lose the reply, though the result waits until the
  // flush is done.
  if (user_turn % 5 == 0)
    memory_flush(t, history, prompt, outcome.visible, user_turn);

  std::string html =
      works::inject_csp_and_kv_shim(works::extract_html_document(outcome.visible), "{}");
  // The tokens are those of the streamed reply; summary and flush requests are not included.
  return DirectAskResult{std::move(html), *count, stream.tokens()};
}

} // namespace pebblix::turn

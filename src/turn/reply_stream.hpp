#pragma once
// The streamed reply of a direct turn: event-stream bytes in, the pieces the
// child may already see out. Pure: no network, no event, no line written.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "turn/chat_records.hpp"

namespace pebblix::turn {

// A streamed line carries one small delta and a whole reply is one HTML document; anything
// past these is a broken or hostile relay, and reading on would only grow the buffers.
inline constexpr size_t kMaxStreamLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxReplyTextBytes = size_t{4} << 20;

class ReplyStream {
public:
  using Emit = std::function<void(const StreamChunk&)>;

  // Takes the next received bytes (cut anywhere) and calls `emit` for each
  // newly visible piece. Fails, with both buffers freed, once one line (its line feed
  // received or not) passes kMaxStreamLineBytes or the reply's content passes
  // kMaxReplyTextBytes; nothing is taken after that.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes, const Emit& emit);

  // Every content piece so far, directives included.
  const std::string& raw_reply() const { return raw_; }
  // The last usage reported; zeros without one.
  const TokenCounts& tokens() const { return tokens_; }
  uint64_t shown_chars() const { return shown_chars_; }

private:
  [[nodiscard]] std::expected<void, std::string> take_line(std::string_view line, const Emit& emit);
  void show_safe_part(const Emit& emit);
  std::unexpected<std::string> fail(std::string text);

  std::string pending_;   // received bytes not yet cut into lines
  size_t line_start_ = 0; // where the unfinished line begins in pending_
  size_t searched_ = 0;   // pending_ holds no line feed before this
  std::string raw_;
  size_t shown_len_ = 0;
  uint64_t shown_chars_ = 0;
  TokenCounts tokens_;
  bool failed_ = false;
};

} // namespace pebblix::turn
